/*
 * Turns the command line and an optional configuration file into one Settings, and works out how
 * many log files and connections fit a descriptor limit. ParseSettings collects the options first,
 * then has ReadConfig apply the file, then applies the collected options over it. Both sources go
 * through Apply, so a name and its value are checked alike wherever they stand. Product, fallback
 * directory and forwarding check come last, since they depend on what both sources left unset.
 * PlanDescriptors reads the finished settings, where 0 files or connections means that it chooses
 * the number itself.
 */
#include "settings.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/command_line.h"
#include "common/display_path.h"
#include "common/log_config.h"

namespace trqlogd {
namespace {

// Parses a decimal number and, where `size_suffix` is set, one unit letter that multiplies it by a
// power of 1024: "64M" gives 64 * 1048576 = 67108864. `max` bounds the result after scaling.
// `*value` is written on success alone, so callers may pass a field that already holds a setting.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value, bool size_suffix) {
  if (text.empty()) return false;
  // strtoull reports overflow through errno and leaves it alone on success, so a value from an
  // earlier call has to be cleared before the test below.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = strtoull(text.c_str(), &end, 10);
  // An unmoved `end` means that no digits were found. The minus sign needs its own test because
  // strtoull accepts it and returns the negated value as a huge unsigned number.
  if (errno != 0 || end == text.c_str() || text[0] == '-') return false;
  uint64_t scale = 1;
  // A suffix counts only where exactly one character follows the digits. "64MB" skips the switch
  // and is refused below, because `end` still points at the M.
  if (size_suffix && *end != 0 && end[1] == 0) {
    switch (*end) {
      case 'k':
      case 'K': scale = 1ull << 10; break;
      case 'm':
      case 'M': scale = 1ull << 20; break;
      case 'g':
      case 'G': scale = 1ull << 30; break;
      default: return false;
    }
    ++end;
  }
  if (*end != 0) return false;
  // Dividing the bound instead of multiplying the number keeps the check itself from overflowing.
  // With G and the full 64-bit range the quotient is 17179869183, so "17179869184G" is refused
  // instead of wrapping to 0.
  if (n > max / scale) return false;
  *value = n * scale;
  return true;
}

// An age: a number of days, or of hours or days with the suffix h or d.
bool ParseAge(const std::string& text, uint64_t* seconds) {
  std::string number = text;
  // A bare number counts days, so "30" becomes 30 * 86400 = 2592000 seconds, while "36h" becomes
  // 36 * 3600 = 129600.
  uint64_t unit = 86400;
  if (!number.empty() && (number.back() == 'h' || number.back() == 'd')) {
    if (number.back() == 'h') unit = 3600;
    number.pop_back();
  }
  uint64_t n = 0;
  // The first character must be a digit because strtoull would also take leading blanks or a plus
  // sign. A lone "h" is empty by now and refused. The bound is 100 years of 365 days in the chosen
  // unit, 36500 days or 876000 hours, which keeps the product below far from overflow. A second
  // suffix, as in "7dd", fails inside ParseUnsigned.
  if (number.empty() || !isdigit(static_cast<unsigned char>(number[0])) ||
      !ParseUnsigned(number, 100ull * 365 * 86400 / unit, &n, false)) {
    return false;
  }
  *seconds = n * unit;
  return true;
}

// Free space to keep: a size, or a percentage of the file system ("10%").
bool ParseFreeSpace(const std::string& text, uint64_t* bytes, unsigned* percent) {
  uint64_t n = 0;
  if (!text.empty() && text.back() == '%') {
    // The percent sign is cut off and no size suffix is allowed before it, so "10%" gives 10 while
    // "1K%", "100%" and a lone "%" are refused. Each form sets the other output to 0, so a size on
    // the command line fully replaces a percentage from the file, and the reverse.
    if (!ParseUnsigned(text.substr(0, text.size() - 1), 99, &n, false)) return false;
    *bytes = 0;
    *percent = static_cast<unsigned>(n);
    return true;
  }
  if (!ParseUnsigned(text, UINT64_MAX, &n, true)) return false;
  *bytes = n;
  *percent = 0;
  return true;
}

// The signed counterpart of ParseUnsigned, without suffix or bound of its own: "-3600" gives
// -3600, and a number outside the 64-bit range is refused through errno.
bool ParseSigned(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str(), &end, 10);
  // This also catches text without digits: strtoll then leaves `end` at the first character, which
  // is not the terminator because the text is not empty.
  if (errno != 0 || *end != 0) return false;
  *value = n;
  return true;
}

// Applies one setting by its name (the long option without its dashes).
bool Apply(const std::string& name, const std::string& value, Settings* s, std::string* error) {
  uint64_t n = 0;
  // The text is recorded before it is checked, and a later value for the same name overwrites it,
  // so the command line's text replaces the file's. "forward" is left out because it can be given
  // several times and a map holds one value per name. After a failure `s` may hold a refused text
  // here.
  if (name != "forward") s->given[name] = value;
  // Forwarding names are handed over before the chain below is tried. "state-dir" has no branch in
  // that chain, so it is accepted only if IsForwardSetting claims it.
  if (IsForwardSetting(name)) return ApplyForwardSetting(name, value, &s->forwarding, error);
  if (name == "product") {
    if (value.empty()) {
      *error = "product: the product key must not be empty";
      return false;
    }
    s->product = value;
  } else if (name == "fallback-dir") {
    if (value.empty()) {
      *error = "fallback-dir: the directory must not be empty";
      return false;
    }
    s->fallback_dir = value;
  } else if (name == "max-file-size") {
    // Zero is refused here, unlike for the total sizes below, where it means no bound. The tests
    // run in this order so that `n` is looked at after a successful parse.
    if (!ParseUnsigned(value, UINT64_MAX, &n, true) || n == 0) {
      *error = "max-file-size: expected a size above 0 in bytes, with an optional K, M or G: '" + value + "'";
      return false;
    }
    s->max_file_size = n;
  } else if (name == "keep-files") {
    // The bound of 1000000 is also what makes the narrowing to unsigned below lossless; the other
    // counts and intervals in this chain that are narrowed rely on their bounds in the same way.
    if (!ParseUnsigned(value, 1000000, &n, false)) {
      *error = "keep-files: expected a number of files (0 keeps all): '" + value + "'";
      return false;
    }
    s->keep_files = static_cast<unsigned>(n);
  } else if (name == "max-log-size" || name == "max-total-size") {
    // Both names share syntax and message, and the name picks the target field afterwards. "10G"
    // stores 10737418240.
    if (!ParseUnsigned(value, UINT64_MAX, &n, true)) {
      *error = name + ": expected a size in bytes, with an optional K, M or G (0: no bound): '" + value + "'";
      return false;
    }
    (name == "max-log-size" ? s->max_log_size : s->max_total_size) = n;
  } else if (name == "max-age") {
    // The field is passed directly, since ParseAge leaves it untouched when it refuses the text.
    if (!ParseAge(value, &s->max_age_s)) {
      *error = "max-age: expected days, or hours or days with h or d (30, 36h, 7d; 0: no bound): '" + value + "'";
      return false;
    }
  } else if (name == "keep-free") {
    if (!ParseFreeSpace(value, &s->keep_free, &s->keep_free_percent)) {
      *error = "keep-free: expected bytes with an optional K, M or G, or 0% to 99% (0: no floor): '" + value + "'";
      return false;
    }
  } else if (name == "flush-interval") {
    // The upper bound is one day in milliseconds.
    if (!ParseUnsigned(value, 86400000, &n, false) || n == 0) {
      *error = "flush-interval: expected milliseconds above 0: '" + value + "'";
      return false;
    }
    s->flush_interval_ms = static_cast<unsigned>(n);
  } else if (name == "threads") {
    if (!ParseUnsigned(value, 64, &n, false) || n == 0) {
      *error = "threads: expected a number of threads from 1 to 64: '" + value + "'";
      return false;
    }
    s->threads = static_cast<unsigned>(n);
  } else if (name == "max-open-files") {
    // Zero is refused because in Settings it stands for "derive from the descriptor limit". That
    // choice is made by leaving the option out, and the same holds for max-connections.
    if (!ParseUnsigned(value, 1000000, &n, false) || n == 0) {
      *error = "max-open-files: expected a number of files from 1 to 1000000: '" + value + "'";
      return false;
    }
    s->max_open_files = static_cast<unsigned>(n);
  } else if (name == "close-idle") {
    if (!ParseUnsigned(value, 86400, &n, false)) {
      *error = "close-idle: expected seconds from 0 (never) to 86400: '" + value + "'";
      return false;
    }
    s->close_idle_s = static_cast<unsigned>(n);
  } else if (name == "max-connections") {
    if (!ParseUnsigned(value, 100000000, &n, false) || n == 0) {
      *error = "max-connections: expected a number of connections from 1 to 100000000: '" + value + "'";
      return false;
    }
    s->max_connections = n;
  } else if (name == "clock-offset") {
    if (!ParseSigned(value, &s->clock_offset)) {
      *error = "clock-offset: expected a number of seconds: '" + value + "'";
      return false;
    }
  } else {
    *error = "unknown setting '" + name + "'";
    return false;
  }
  return true;
}

// Cuts blanks, tabs and carriage returns from both ends, so a file with CRLF line endings reads
// like one with LF. Text made of nothing else gives an empty string; past that check the search
// from the end is certain to find a character.
std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

// The configuration file: one "name = value" a line; '#' starts a comment
// line; empty lines are ignored.
bool ReadConfig(const std::string& path, Settings* s, std::string* error) {
  // Settings are applied line by line into `s`, so when a later line is refused the earlier ones
  // have already taken effect, and the caller must not use `s` after a failure.
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the configuration file " + path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim(line);
    // The mark is recognised only at the start of the trimmed line. In "threads = 8 # note" the
    // value is "8 # note", which is then refused as a number.
    if (t.empty() || t[0] == '#') continue;
    // The first '=' separates name and value, so a value may contain further ones. " threads =
    // 8\r" is trimmed to "threads = 8" and yields the name "threads" and the value "8".
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": expected name = value";
      return false;
    }
    // Apply's message begins with the setting's name, and the path and line number go before it,
    // as in "FILE:3: threads: expected ...".
    if (!Apply(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)), s, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  // A file that opens but cannot be read (a directory, an I/O error) is
  // refused whole, never taken as far as it was read.
  if (in.bad()) {
    *error = "cannot read the configuration file " + path + " after line " + std::to_string(number);
    return false;
  }
  return true;
}

}  // namespace

ParseResult ParseSettings(int argc, char** argv, Settings* settings, std::string* error) {
  // Every setting by its name, as in the configuration file. The values
  // differ, so that getopt_long finds an abbreviation of two names
  // ambiguous.
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 1},
      {"product", required_argument, nullptr, 2},
      {"fallback-dir", required_argument, nullptr, 3},
      {"max-file-size", required_argument, nullptr, 4},
      {"keep-files", required_argument, nullptr, 5},
      {"flush-interval", required_argument, nullptr, 6},
      {"threads", required_argument, nullptr, 7},
      {"clock-offset", required_argument, nullptr, 8},
      {"max-open-files", required_argument, nullptr, 9},
      {"max-connections", required_argument, nullptr, 10},
      {"forward", required_argument, nullptr, 11},
      {"forward-ca", required_argument, nullptr, 12},
      {"forward-cert", required_argument, nullptr, 13},
      {"forward-key", required_argument, nullptr, 14},
      {"forward-facility", required_argument, nullptr, 15},
      {"forward-grace", required_argument, nullptr, 16},
      {"forward-backoff-max", required_argument, nullptr, 17},
      {"state-dir", required_argument, nullptr, 18},
      {"stats", no_argument, nullptr, 19},
      {"forward-answer-timeout", required_argument, nullptr, 20},
      {"close-idle", required_argument, nullptr, 21},
      {"max-log-size", required_argument, nullptr, 40},
      {"max-total-size", required_argument, nullptr, 41},
      {"max-age", required_argument, nullptr, 42},
      {"keep-free", required_argument, nullptr, 43},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Options are held here until the whole command line has been read, because the file has to be
  // applied before them and --config may stand last.
  struct Given {
    std::string name, value;
  };
  std::vector<Given> given;
  bool stats = false;
  trq_tools::OptionParser parser(argc, argv, "h", kOptions);
  const char* value = nullptr;
  for (int c; (c = parser.Next(&value)) != trq_tools::OptionParser::kEnd;) {
    if (c == trq_tools::OptionParser::kBad) {
      *error = parser.error();
      return ParseResult::kError;
    }
    // Help is returned at once: later arguments are not examined and no file is read, but a bad
    // option before --help has already ended in an error.
    if (c == 'h') return ParseResult::kHelp;
    if (c == 19) {
      stats = true;
      continue;
    }
    // Apply and the configuration file use names without dashes, so the first two characters are
    // dropped: "--threads" becomes "threads". The value numbers in the table are not needed for
    // this; the loop tests only those of --help and --stats.
    given.push_back({parser.name().substr(2), value});
  }
  if (parser.operand_index() < argc) {
    *error = std::string("unexpected argument '") + argv[parser.operand_index()] + "'";
    return ParseResult::kError;
  }
  // The file first, whatever the place of --config: the command line wins.
  for (const Given& g : given) {
    // A repeated --config replaces the one before it, so a single file is read, the last one
    // named.
    if (g.name == "config") settings->config_file = g.value;
  }
  if (!settings->config_file.empty() && !ReadConfig(settings->config_file, settings, error)) {
    return ParseResult::kError;
  }
  // This has to run between the file and the command line, while a product can still be told to
  // come from the file. A --product applied below overwrites the origin again.
  if (!settings->product.empty()) {
    settings->product_origin = "product = in " + trq_tools::DisplayPath(settings->config_file);
  }
  bool forward_given = false;  // the command line's collectors replace the file's
  for (const Given& g : given) {
    if (g.name == "config") continue;
    // The file's collectors are dropped once, at the first --forward, so that a second --forward
    // does not discard the first. Without any --forward the file's collectors stay.
    if (g.name == "forward" && !forward_given) settings->forwarding.collectors.clear();
    forward_given = forward_given || g.name == "forward";
    // Prefixing the dashes turns Apply's "threads: expected ..." into a message that names the
    // option as it is typed.
    if (!Apply(g.name, g.value, settings, error)) {
      *error = "--" + *error;
      return ParseResult::kError;
    }
    if (g.name == "product") settings->product_origin = "--product";
  }
  // With --stats, bad values in either source have still been refused above, but product and
  // fallback directory may be left empty.
  if (stats) return ParseResult::kStats;
  // The installed product is looked up only where neither source names one. An empty name is an
  // error, just as Apply refuses an empty product.
  if (settings->product.empty()) {
    trq_tools::ProductChoice installed = trq_tools::InstalledProduct();
    if (installed.name.empty()) {
      *error = "no product key: the installed product's name is empty (" + installed.origin + "); give --product";
      return ParseResult::kError;
    }
    settings->product = installed.name;
    settings->product_origin = installed.origin;
  }
  // Filled in here and not through Apply, so the default does not show up in `given` as if someone
  // had set it.
  if (settings->fallback_dir.empty()) settings->fallback_dir = DefaultFallbackDir();
  if (!CheckForwardSettings(settings->forwarding, error)) return ParseResult::kError;
  return ParseResult::kRun;
}

// Worked example: limit 1024 with 10 in use and 16 spare leaves 998. By default a quarter, 249,
// goes to log files, one is set aside for the flush, and 748 remain for connections. On failure
// `plan` is left untouched. The connection note is appended to what `note` holds, so callers
// should pass a fresh plan.
bool PlanDescriptors(uint64_t limit, uint64_t in_use, const Settings& settings, DescriptorPlan* plan,
                     std::string* error) {
  // Every open file may need one more descriptor for a moment: the flush
  // holds a file that its log closes meanwhile.
  const uint64_t held_by_flush = 1;
  // The comparison comes first because the subtraction is unsigned: a limit below what is already
  // taken would wrap to an enormous number instead of 0.
  uint64_t free = limit > in_use + kSpareDescriptors ? limit - in_use - kSpareDescriptors : 0;
  // Three descriptors are the least that works: one for the flush, one log file and one
  // connection.
  if (free < held_by_flush + 2) {
    *error = "the descriptor limit " + std::to_string(limit) + " leaves no room for log files and connections (" +
             std::to_string(in_use) + " in use, " + std::to_string(kSpareDescriptors) + " kept spare)";
    return false;
  }
  uint64_t most_files = free - held_by_flush - 1;  // one connection at least
  uint64_t files = settings.max_open_files;
  if (files == 0) {
    // The inner maximum matters when 3 descriptors are free: 3 / 4 is 0, and one file must still
    // be allowed. A quarter never passes `most_files` here, so the default needs no lowering and
    // no note.
    files = std::min<uint64_t>(std::max<uint64_t>(free / 4, 1), kDefaultOpenFiles);
  } else if (files > most_files) {
    plan->note = "--max-open-files " + std::to_string(files) + " lowered to " + std::to_string(most_files) +
                 " for the descriptor limit " + std::to_string(limit);
    // With 998 free, a request for 2000 files is cut to 996, which leaves exactly one connection.
    files = most_files;
  }
  // This is at least 1, because `files` is at most `most_files` on each path above. Files are
  // settled first and connections get the rest, so a large connection setting cannot shrink the
  // file share.
  uint64_t connections = free - held_by_flush - files;
  // A setting that fits is taken as given, even if descriptors stay unused. A setting of 0 passes
  // both branches and keeps the whole remainder.
  if (settings.max_connections != 0 && settings.max_connections <= connections) {
    connections = settings.max_connections;
  } else if (settings.max_connections != 0) {
    // Both settings can be lowered in one call, and the two notes are then joined into one line.
    if (!plan->note.empty()) plan->note += "; ";
    plan->note += "--max-connections " + std::to_string(settings.max_connections) + " lowered to " +
                  std::to_string(connections) + " to keep the descriptors that " + std::to_string(files) +
                  " log files need";
  }
  // The cast loses nothing: the number is at most the unsigned setting or kDefaultOpenFiles.
  plan->open_files = static_cast<unsigned>(files);
  plan->connections = connections;
  return true;
}

// An environment value counts only if it starts with '/'; an unset, empty or relative one falls
// through to the next choice. The last resort is a relative path, so it depends on the working
// directory of the process.
std::string DefaultFallbackDir() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return std::string(state) + "/trqlogd/fallback";
  const char* home = getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.local/state/trqlogd/fallback";
  return "trqlogd-fallback";
}

// Returns one string literal, joined from adjacent pieces with the platform's parts chosen by the
// preprocessor, so the caller must not free it and TRQLOGD_FORWARD_HELP has to expand to a literal
// too. The text contains percent signs and must not be used as a printf format. Defaults such as
// 64M, 1000 ms, 4 threads and 60 s are written out here and have to be changed together with the
// initial values in Settings.
const char* HelpText() {
  return "Usage: trqlogd [OPTION]...\n"
         "The log service: receives the log records that applications send through\n"
         "libTRQCommonU2017 and writes them to the log files that the library's reader\n"
         "reads.\n"
         "\n"
         "It listens on the IPv4 loopback address only, at the port of the services\n"
         "entry KTESvorlog/tcp with its two bytes exchanged, as the library connects\n"
         "(KTESvorlog 5000/tcp: port 34835). Off Windows the services file that\n"
         "TRQ_SERVICES names is consulted before /etc/services.\n"
         "\n"
         "Options (--name VALUE or --name=VALUE; each also as \"name = value\" in the\n"
         "file of --config; the command line wins):\n"
         "  --config FILE          read settings from FILE\n"
         "  --product KEY          product key of the log directories (default: the\n"
         "                         installed product, as trqlog takes it: the value\n"
         "                         Product_Name of HKLM\\Software\\KESTRAND\\\n"
         "                         QuorinProductInfo, VEXO without that value, TESVOR\n"
         "                         without that key); a log's directory is\n"
         "                         TRQGetLogDir(KEY, log name)\n"
         "  --fallback-dir DIR     where lines go when a log's directory cannot be\n"
         "                         resolved or written (default\n"
         "                         $XDG_STATE_HOME/trqlogd/fallback or\n"
         "                         ~/.local/state/trqlogd/fallback)\n"
         "  --max-file-size SIZE   start a new file when the current one reaches SIZE\n"
         "                         bytes; suffix K, M or G (default 64M)\n"
         "  --keep-files N         keep the newest N files of each log, remove older\n"
         "                         ones (default 0: keep all)\n"
         "  --max-log-size SIZE    remove a log's oldest files while its files in a\n"
         "                         directory pass SIZE bytes together; K, M or G\n"
         "                         (default 0: no bound)\n"
         "  --max-total-size SIZE  the same for the files of every log the service\n"
         "                         has written since it started, fallback included\n"
         "  --max-age AGE          remove files whose newest line is older than AGE:\n"
         "                         days, or hours or days with h or d (36h, 7d;\n"
         "                         default 0: no bound)\n"
         "  --keep-free SIZE|N%    remove the oldest files while the file system of a\n"
         "                         log directory has less than SIZE bytes (K, M, G)\n"
         "                         or N percent of its size free; a file that a\n"
         "                         collector has not got goes too, with a warning\n"
         "                         (default 0: no floor). The file being written is\n"
         "                         never removed\n"
         "  --flush-interval MS    flush written files to disk every MS milliseconds\n"
         "                         (default 1000); always at shutdown\n"
         "  --threads N            threads that serve the connections (default 4)\n"
         "  --max-open-files N     keep at most N log files open; the least recently\n"
         "                         written one is closed first, and opened again for\n"
#ifdef _WIN32
         "                         its next line (default 256)\n"
         "  --max-connections N    serve at most N connections at once; later ones wait\n"
         "                         until one closes (default 4096)\n"
#else
         "                         its next line (default: a quarter of the descriptors\n"
         "                         left, at most 256)\n"
         "  --max-connections N    serve at most N connections at once; later ones wait\n"
         "                         until one closes (default and upper bound: the\n"
         "                         descriptors that the open files and a spare of 16\n"
         "                         leave)\n"
#endif
         "  --close-idle SECONDS   close a log file not written for SECONDS (default\n"
         "                         60; 0: never); its next line opens it again\n"
         "  --clock-offset SECONDS add SECONDS to the clock that dates the files (for\n"
         "                         tests; default 0)\n"
         "  --help                 show this text\n"
         "\n" TRQLOGD_FORWARD_HELP
         "\n"
         "Statistics: the running service keeps them in STATE-DIR/trqlogd.stats\n"
         "(--state-dir), written at least every 5 s and at a stop, and the same\n"
         "in Prometheus text in STATE-DIR/trqlogd.prom (for a textfile collector).\n"
         "  --stats                print them with their age and exit; from the\n"
         "                         --state-dir or --config given, else from the\n"
#ifdef _WIN32
         "                         installed service's state directory (its\n"
         "                         registered --state-dir, else the MSI's), else\n"
         "                         the default; standard error says which. Reads\n"
#else
         "                         systemd unit's state directory where it exists,\n"
         "                         else the default; standard error says which. Reads\n"
#endif
         "                         that file only. Exit status: 0 the service runs,\n"
         "                         1 the file cannot be read or is damaged, 3 there\n"
         "                         is none, 4 the service seems gone (no update for\n"
         "                         15 s and no stop recorded), 5 it stopped\n"
         "\n"
#ifdef _WIN32
         "Stop: Ctrl+C, Ctrl+Break and the closing of the console stop the service\n"
         "after it has written what the connections had sent (exit status 0) and\n"
         "print the statistics line.\n"
#else
         "Signals: SIGTERM and SIGINT stop the service after it has written what\n"
         "the connections had sent (exit status 0) and print the statistics line;\n"
         "SIGHUP reads the settings again (the command line and the --config file,\n"
         "all or nothing; what needs a restart keeps its value); SIGUSR1 prints\n"
         "the statistics line.\n"
         "Service manager: where NOTIFY_SOCKET names one (systemd, Type=notify), the\n"
         "service tells it READY=1 once it listens, STOPPING=1 when it stops, and\n"
         "pings its watchdog (WATCHDOG_USEC) from its main loop.\n"
#endif
         "Diagnostics go to standard error, prefixed \"trqlogd: \" (under systemd\n"
         "with the journal's priority, <3> error, <4> warning, <6> the rest), and\n"
         "to the service's own log STATE-DIR/log (trqlog --service-log shows it;\n"
         "files of 1 MiB, the newest 5 kept)"
#ifdef _WIN32
         ";\nas a service (not in a console) also to the Application Event Log,\n"
         "source trqlogd"
#endif
         ".\n"
         "Exit status: 0 after a stop by signal, 1 when the service cannot start,\n"
         "2 for bad options.\n"
#ifdef _WIN32
         "\n"
         "As a Windows service (each as the first argument):\n"
         "  --install [OPTION]...  register the service trqlogd (automatic start,\n"
         "                         NT AUTHORITY\\LocalService) and the event source\n"
         "                         trqlogd of its diagnostics; the service control\n"
         "                         manager starts it with --service and the OPTIONs,\n"
         "                         and restarts it 5 s after a failure (a crash or an\n"
         "                         exit status other than 0), three times a day\n"
         "  --uninstall            stop the service and remove it and its event source,\n"
         "                         then the statistics, positions and own log's files\n"
         "                         it wrote in the state directory its options name\n"
         "                         (never an application's log file), and its\n"
         "                         default directories where they are empty then\n"
         "  --own-sid              give the registered service its own SID (the MSI\n"
         "                         runs this; --install does it itself)\n"
         "  --set-recovery         set the registered service's restarts as --install\n"
         "                         does (the MSI runs this)\n"
         "  --service [OPTION]...  run under the service control manager (it starts\n"
         "                         this; a stop drains as Ctrl+C does; its\n"
         "                         parameter change, sc control trqlogd paramchange,\n"
         "                         reads the settings again)\n"
         "  --add-services-entry [FILE], --remove-services-entry [FILE]\n"
         "                         add KTESvorlog 5000/tcp to the services file where\n"
         "                         it has no entry, or remove the line so added\n"
         "                         (default FILE: %SystemRoot%\\system32\\drivers\\etc\\services)\n"
         "  --remove-statistics DIR  remove the statistics, positions and own log's\n"
         "                         files from the state directory DIR, and DIR where\n"
         "                         it is empty then (the MSI's uninstall runs this)\n"
#endif
      ;
}

}  // namespace trqlogd
