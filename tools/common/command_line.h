// Options of the tools' and the service's command lines, read with
// getopt_long (glibc, and MinGW-w64's getopt.h), so that "--name value" and
// "--name=value" are alike everywhere. Every program words a bad option the
// same way: "unknown option '--bogus'", "option '--since' needs a value";
// the words come from the command line itself, not from getopt_long's
// result alone, so that they are the same in both builds.
// Header-only, as the tools link only the library's exported interface.
#ifndef TRQ_TOOLS_COMMAND_LINE_H_
#define TRQ_TOOLS_COMMAND_LINE_H_

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>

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

 private:
  std::string Describe(bool missing_value) const {
    const char* arg = optind > 0 && optind <= argc_ ? argv_[optind - 1] : "";
    if (strncmp(arg, "--", 2) != 0) {
      std::string option = std::string("-") + static_cast<char>(optopt);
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

  int argc_;
  char** argv_;
  std::string short_options_;
  const option* long_options_;
  std::string name_;
  std::string error_;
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
