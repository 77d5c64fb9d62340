// What trqlog was asked to do: the options of its command line
// (command_line.cpp reads them) and its exit statuses. Every other part of
// trqlog reads these.
#ifndef TRQ_TOOLS_TRQLOG_OPTIONS_H_
#define TRQ_TOOLS_TRQLOG_OPTIONS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace trqlog {

enum Exit {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoLog = 2,    // not configured, no directory, no files
  kExitBadTime = 3,  // --since / --until does not parse
  kExitReadError = 4,
};

enum class Output { kText, kCsv, kJson };

// Shown of a record by default: the first MiB of its text.
constexpr uint64_t kDefaultMaxLine = 1024 * 1024;

struct Options {
  std::string log;
  std::string product;
  std::string productOrigin;  // for the first diagnostic about the log
  std::string dir;
  // --service-log: the service's own log, in the state directory `stateDir`
  // (--state-dir; empty: the installed service's).
  bool serviceLog = false;
  std::string stateDir;
  bool since = false, until = false;
  long sinceTime = 0, untilTime = 0;
  long last = -1;  // -n; -1: all
  bool reverse = false;
  bool follow = false;
  bool stats = false;
  bool raw = false;
  uint64_t maxLine = kDefaultMaxLine;  // 0: no limit
  std::vector<std::string> kinds;
  Output output = Output::kText;
};

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_OPTIONS_H_
