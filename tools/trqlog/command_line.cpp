// trqlog's command line: the option table, the checks of each option's
// value and of the options together, and --help's text.
#include "command_line.h"

#include <errno.h>
#include <stdlib.h>

#include "common/command_line.h"
#include "common/installed_service.h"
#include "common/record_fields.h"
#include "output.h"
#include "reader.h"
#include "record.h"

namespace trqlog {

// Turns trqlog's arguments into an Options that the rest of the program reads. ParseCommandLine
// takes the options one by one from the shared parser and hands each to ApplyOption, which stores
// plain values itself and passes those that need reading to a Set function or AddKinds. Only after
// the last option does it settle which log is meant and let CheckCombination look at the whole, so
// the order of options on the line does not matter to those checks. The first failure prints its
// message and its exit status travels back unchanged; Options may then be half filled. The help
// text is plain text, not built from the option table, so a change to one needs the same change in
// the other.
const char kUsage[] =
    "usage: trqlog [options] LOG\n"
    "       trqlog [options] --service-log [--state-dir DIR]\n"
    "Prints the records of log LOG, oldest first. An option's value follows it\n"
    "after a space or an '=' (--since=TIME).\n"
    "\n"
    "  --product KEY      product whose configuration names the log's directory\n"
    "                     (default: the installed product)\n"
    "  --dir DIR          read the log's files in DIR instead\n"
    "  --service-log      instead of LOG, the log service's own log: the log\n"
    "                     trqlogd in STATE-DIR/log, where STATE-DIR is the\n"
    "                     installed service's state directory (Windows: its\n"
    "                     registered --state-dir, else the MSI's; Linux: the\n"
    "                     systemd unit's)\n"
    "  --state-dir DIR    with --service-log: the service's state directory DIR\n"
    "  --since TIME       records at or after TIME\n"
    "  --until TIME       records at or before TIME\n"
    "                     TIME: 2018/04/05 10:24:44 [+09:00], also with .mmm\n"
    "  -n N               only the last N records\n"
    "  --reverse          newest first\n"
    "  --kind KIND        only records of KIND: ERROR, EVENT, BDATA, DEBUG, HISTORY\n"
    "                     (repeat, or separate with commas)\n"
    "  --follow, -f       after the records, print new ones as they are written\n"
    "  --output FORMAT    text (default), csv or json\n"
    "  --raw              text output with the records' bytes as they are; without\n"
    "                     it control characters are shown escaped (\\x1b, \\r, \\t)\n"
    "  --max-line BYTES   show at most the first BYTES of a record's text (UTF-8),\n"
    "                     then ' [cut: SHOWN of STORED bytes]' (json: a \"cut\"\n"
    "                     member; csv: a last field); 0: whole records. Default\n"
    "                     1048576 (1 MiB)\n"
    "  --stats            instead of the records: records per kind, then per hour\n"
    "                     (local time) as a bar chart scaled to the busiest hour,\n"
    "                     ERROR records marked '!'; with --since, --until, --kind\n"
    "  --help, -h         this text\n"
    "\n"
    "Exit status: 0 done, 1 usage, 2 log not configured or without files,\n"
    "3 a time that does not parse, 4 a read failure or output that cannot be\n"
    "written.\n";

namespace {

using trq_tools::SplitAll;

// Returns the status as well as printing, so that a check can report and leave in one statement.
int Usage(const std::string& message) {
  OutError(trq_tools::CommandLineErrorText("trqlog", message));
  return kExitUsage;
}

// --kind: names separated by commas, in any case.
bool AddKinds(const std::string& list, Options* options, std::string* error) {
  for (const std::string& k : SplitAll(list, ',')) {
    std::string upper;
    // ASCII letters only, whatever the locale: 'e' (101) becomes 'E' (69), and other bytes stay as
    // they are.
    for (char c : k) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    bool known = false;
    // The whole name must match, so "err" is refused. A kind added to kKinds also has to go into
    // the message below and into the help text, which both spell the list out.
    for (const char* kind : kKinds) known = known || upper == kind;
    if (!known) {
      *error = "unknown kind " + k + " (ERROR, EVENT, BDATA, DEBUG, HISTORY)";
      return false;
    }
    // Appending is what lets --kind be repeated. Kinds ahead of an unknown one are already stored
    // when the function fails, which does not matter because parsing ends there.
    options->kinds.push_back(upper);
  }
  return true;
}

// These ids share one int with the short options' characters 'n', 'f' and 'h'. Counting from 1
// they reach 12, well below those characters, so no two cases in ApplyOption collide.
enum OptionId {
  kOptProduct = 1,
  kOptDir,
  kOptSince,
  kOptUntil,
  kOptKind,
  kOptOutput,
  kOptReverse,
  kOptStats,
  kOptRaw,
  kOptMaxLine,
  kOptServiceLog,
  kOptStateDir
};

// The options with a value that must be read: each sets its part of
// `options`, or says why it cannot and returns an exit status other than
// kExitOk.
int SetTime(int id, const std::string& name, const char* value, Options* options) {
  long t;
  if (!ParseTime(value, &t)) {
    Err("trqlog: %s: not a time stamp: %s (use 2018/04/05 10:24:44, optionally with .mmm and +09:00)\n", name.c_str(),
        value);
    // A bad time has an exit status of its own, which is why this does not go through Usage.
    return kExitBadTime;
  }
  (id == kOptSince ? options->sinceTime : options->untilTime) = t;
  (id == kOptSince ? options->since : options->until) = true;
  return kExitOk;
}

int SetLast(const char* value, Options* options) {
  char* end = nullptr;
  long n = strtol(value, &end, 10);
  // An empty value needs its own test: strtol makes 0 of it and leaves end at the terminator, as
  // for a good number. "12x" stops at the 'x' and is refused. Zero is a real count; a negative one
  // is refused because a negative `last` means that -n was not given.
  if (*value == 0 || *end != 0 || n < 0) return Usage("-n needs a count of 0 or more");
  options->last = n;
  return kExitOk;
}

int SetOutput(const std::string& o, Options* options) {
  if (o == "text") {
    options->output = Output::kText;
  } else if (o == "csv") {
    options->output = Output::kCsv;
  } else if (o == "json") {
    options->output = Output::kJson;
  } else {
    return Usage("--output is text, csv or json");
  }
  return kExitOk;
}

int SetMaxLine(const char* value, Options* options) {
  char* end = nullptr;
  // strtoull sets errno only on failure, so a value left from an earlier call would look like an
  // overflow here.
  errno = 0;
  unsigned long long bytes = strtoull(value, &end, 10);
  // The first character must be a digit because strtoull itself skips leading spaces and takes a
  // sign: "-1" would come back as the largest value instead of an error. This also refuses an
  // empty value.
  if (*value < '0' || *value > '9' || *end != 0 || errno == ERANGE) {
    return Usage("--max-line needs a count of bytes (0: no limit)");
  }
  options->maxLine = bytes;
  return kExitOk;
}

// Applies one option with its value; returns an exit status other than
// kExitOk, after saying why, when it cannot.
int ApplyOption(int id, const std::string& name, const char* value, Options* options) {
  // A repeated option overwrites its earlier value, except --kind, which adds to the list.
  switch (id) {
    case kOptProduct: options->product = value; break;
    case kOptDir: options->dir = value; break;
    case kOptSince:
    case kOptUntil: return SetTime(id, name, value, options);
    case 'n': return SetLast(value, options);
    case kOptKind: {
      std::string error;
      if (!AddKinds(value, options, &error)) return Usage(error);
      break;
    }
    case kOptOutput: return SetOutput(value, options);
    case kOptReverse: options->reverse = true; break;
    case kOptStats: options->stats = true; break;
    case kOptRaw: options->raw = true; break;
    case kOptMaxLine: return SetMaxLine(value, options);
    case kOptServiceLog: options->serviceLog = true; break;
    case kOptStateDir: options->stateDir = value; break;
    case 'f': options->follow = true; break;
  }
  return kExitOk;
}

// Options that cannot go together.
int CheckCombination(const Options& options) {
  // An empty string stands for an option not given, here and in the next check, so an empty
  // --state-dir value passes as if it were absent.
  if (!options.stateDir.empty() && !options.serviceLog) {
    return Usage("--state-dir is for --service-log (another log's directory: --dir)");
  }
  if (options.serviceLog && (!options.dir.empty() || !options.product.empty())) {
    return Usage("--service-log reads the service's own log: not with --dir or --product");
  }
  if (options.follow && (options.reverse || options.until)) {
    return Usage("--follow goes forward without an end: not with --reverse or --until");
  }
  // `last >= 0` tells whether -n was given, so even -n 0 is refused with --stats. An explicit
  // --output text passes, being the same as the default.
  if (options.stats && (options.follow || options.reverse || options.last >= 0 || options.output != Output::kText)) {
    return Usage("--stats counts the records: not with --follow, --reverse, -n or --output");
  }
  if (options.raw && options.output != Output::kText) {
    return Usage("--raw is for the text output; csv and json have their own quoting");
  }
  return kExitOk;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, Options* options) {
  // The last column is the id that ApplyOption switches on. --follow and --help carry their short
  // forms' characters, so both spellings take the same path. The row of nulls ends the table.
  static const option kOptions[] = {
      {"product", required_argument, nullptr, kOptProduct},
      {"dir", required_argument, nullptr, kOptDir},
      {"since", required_argument, nullptr, kOptSince},
      {"until", required_argument, nullptr, kOptUntil},
      {"kind", required_argument, nullptr, kOptKind},
      {"output", required_argument, nullptr, kOptOutput},
      {"reverse", no_argument, nullptr, kOptReverse},
      {"stats", no_argument, nullptr, kOptStats},
      {"raw", no_argument, nullptr, kOptRaw},
      {"max-line", required_argument, nullptr, kOptMaxLine},
      {"service-log", no_argument, nullptr, kOptServiceLog},
      {"state-dir", required_argument, nullptr, kOptStateDir},
      {"follow", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // The colon gives -n a value; -f and -h take none. -n has no long form in the table.
  trq_tools::OptionParser parser(argc, argv, "n:fh", kOptions);
  const char* value = nullptr;
  for (int id; (id = parser.Next(&value)) != trq_tools::OptionParser::kEnd;) {
    if (id == trq_tools::OptionParser::kBad) return Usage(parser.error());
    // Help wins over whatever follows it, but a bad option ahead of it has already ended the parse
    // with its own status.
    if (id == 'h') return kHelpRequested;
    int status = ApplyOption(id, parser.name(), value, options);
    if (status != kExitOk) return status;
  }
  // Valid once the loop has consumed the options: the index in argv of the first argument that is
  // not one, or argc when there is none.
  int operand = parser.operand_index();
  if (options->serviceLog) {
    if (operand < argc) return Usage("--service-log reads the service's own log: no LOG with it");
    // The log's name is fixed in this mode, so an operand could only contradict it and is refused
    // above.
    options->log = trq_tools::kServiceLogName;
    return CheckCombination(*options);
  }
  if (operand >= argc) return Usage("which log?");
  // Exactly one operand may remain: with argc 4, index 3 is accepted, while index 2 means two logs
  // were named.
  if (operand + 1 < argc) return Usage("one log at a time");
  options->log = argv[operand];
  return CheckCombination(*options);
}

}  // namespace trqlog
