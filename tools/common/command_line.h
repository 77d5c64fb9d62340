// Options of the tools' and the service's command lines, read with
// getopt_long (glibc, and MinGW-w64's getopt.h), so that "--name value" and
// "--name=value" are alike everywhere. Every program words a bad option the
// same way: "unknown option '--bogus'", "option '--since' needs a value";
// the words come from the command line itself, not from getopt_long's
// result alone, so that they are the same in both builds. A program in the
// manner of reg.exe (trqreg) may take its short options in reg.exe's
// spelling too ("/v", in either case).
// Header-only, as the tools link only the library's exported interface.
#ifndef TRQ_TOOLS_COMMAND_LINE_H_
#define TRQ_TOOLS_COMMAND_LINE_H_

#include <ctype.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace trq_tools {

class OptionParser {
 public:
  static constexpr int kEnd = -1;   // no further option: the operands begin at operand_index()
  static constexpr int kBad = '?';  // an option that cannot be read: see error()

  // `short_options` as getopt takes them ("n:f"); `long_options` ends in an
  // all-zero entry, and no entry's val is '?' or ':'. Give every entry a
  // val of its own: getopt_long takes an abbreviation that fits entries
  // with equal vals for the first of them. getopt_long may
  // reorder `argv`, so that every operand follows the options.
  OptionParser(int argc, char** argv, const char* short_options, const option* long_options)
      : argc_(argc), argv_(argv), short_options_(std::string(":") + short_options), long_options_(long_options) {
    optind = 0;  // starts over, for a second command line in one process
    opterr = 0;  // the messages are ours
  }

  // Reads reg.exe's spelling of the short options as well: "/v", "/V" and
  // "-V" for "-v". The value of a short option is taken as it is, whatever
  // its look, and "--" ends the options (for a program whose long options
  // take no value). The parser then reads a copy of the command line that
  // it holds: read the operands with argv(). A message names an option as
  // it was typed ("option '/v' needs a value"). Call it before the first
  // Next.
  void AcceptSlashOptions() {
    copies_.reserve(static_cast<size_t>(argc_));  // no reallocation: argv_ points into the copies
    bool value_next = false;
    for (int i = 0; i < argc_; ++i) {
      std::string arg = argv_[i];
      bool letter = i > 0 && !value_next && arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
                    ShortOption(static_cast<char>(tolower(static_cast<unsigned char>(arg[1])))) != nullptr;
      if (letter) arg = std::string("-") + static_cast<char>(tolower(static_cast<unsigned char>(arg[1])));
      copies_.push_back(arg);
      if (letter && copies_.back() != argv_[i]) typed_[copies_.back().c_str()] = argv_[i];
      if (i > 0 && !value_next && arg == "--") break;
      // An option element whose last letter takes a value: the next one is
      // that value ("-v" NAME; also "-sv" NAME).
      value_next = !value_next && i > 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' &&
                   ShortOption(arg.back()) != nullptr && ShortOption(arg.back())[1] == ':';
    }
    for (int i = static_cast<int>(copies_.size()); i < argc_; ++i) copies_.push_back(argv_[i]);
    pointers_.clear();
    for (std::string& copy : copies_) pointers_.push_back(&copy[0]);
    pointers_.push_back(nullptr);
    argv_ = pointers_.data();
  }

  // The next option: the val of its entry (its letter for a short option),
  // with `*value` its argument or null. kEnd after the last option, kBad for
  // one that is not known, lacks its value or has one it does not take.
  int Next(const char** value) {
    *value = nullptr;
    name_.clear();
    int index = -1;
    optopt = 0;
    int c = getopt_long(argc_, argv_, short_options_.c_str(), long_options_, &index);
    if (c == -1) return kEnd;
    if (c == '?' || c == ':') {
      error_ = Describe(c == ':');
      return kBad;
    }
    if (index >= 0) {
      name_ = std::string("--") + long_options_[index].name;
    } else {
      name_ = std::string("-") + static_cast<char>(c);
    }
    *value = optarg;
    return c;
  }

  // The option that Next returned last, as "--since" (in full, also when
  // it was given abbreviated) or "-n".
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  int operand_index() const { return optind; }
  // The command line the parser reads, its operands after the options
  // once Next returned kEnd.
  char** argv() const { return argv_; }

 private:
  std::string Describe(bool missing_value) const {
    const char* arg = optind > 0 && optind <= argc_ ? argv_[optind - 1] : "";
    if (strncmp(arg, "--", 2) != 0) {
      auto typed = typed_.find(arg);
      std::string option = typed != typed_.end() ? typed->second : std::string("-") + static_cast<char>(optopt);
      if (missing_value) return "option '" + option + "' needs a value";
      return "unknown option '" + option + "'";
    }
    const char* equals = strchr(arg, '=');
    std::string given = equals == nullptr ? std::string(arg) : std::string(arg, static_cast<size_t>(equals - arg));
    // MinGW-w64's getopt_long reports a value given to an option that takes
    // none as a missing one: a value was given, so it is the other fault.
    if (missing_value && equals == nullptr) return "option '" + given + "' needs a value";
    std::string typed = given.substr(2);
    int matches = 0;
    const option* match = nullptr;
    for (const option* o = long_options_; o->name != nullptr; ++o) {
      if (strncmp(o->name, typed.c_str(), typed.size()) != 0) continue;
      if (typed == o->name) {
        matches = 1;
        match = o;
        break;
      }
      ++matches;
      match = o;
    }
    if (matches > 1) return "option '" + given + "' is ambiguous";
    if (matches == 1 && equals != nullptr && match->has_arg == no_argument) {
      return "option '--" + std::string(match->name) + "' takes no value";
    }
    if (missing_value) return "option '" + given + "' needs a value";
    return "unknown option '" + given + "'";
  }

  // The entry of short option `c` in short_options_ ("v:" for 'v'), or null.
  const char* ShortOption(char c) const {
    if (c == ':' || c == '\0') return nullptr;
    return strchr(short_options_.c_str() + 1, c);
  }

  int argc_;
  char** argv_;
  std::string short_options_;
  const option* long_options_;
  std::string name_;
  std::string error_;
  std::vector<std::string> copies_;  // with AcceptSlashOptions: the command line read
  std::vector<char*> pointers_;
  std::map<const char*, std::string> typed_;  // a copy rewritten, by its text's address: as typed
};

// The message for a bad command line, and where to look next.
inline std::string CommandLineErrorText(const char* program, const std::string& message) {
  return std::string(program) + ": " + message + "\nsee " + program + " --help\n";
}

inline void PrintCommandLineError(const char* program, const std::string& message) {
  fputs(CommandLineErrorText(program, message).c_str(), stderr);
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_COMMAND_LINE_H_
