// Counters of the log service, printed as one statistics line on SIGUSR1 and
// at exit, and kept in the statistics file of the state directory
// (stats_file.h) and in its Prometheus text (prometheus_text.h). One table
// (StatsFields) names every counter for both.
#ifndef TRQLOGD_STATS_H_
#define TRQLOGD_STATS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace trqlogd {

// Why a record or a connection was refused.
enum class Refusal {
  kBadLength,  // length field not 2084: the connection is closed
  kNameEmpty,
  kNameSeparator,  // '/' or '\'
  kNameDots,       // "." or ".."
  kNameColon,      // a drive colon
  kNameWildcard,   // '*' or '?'
  kNameControl,    // a control character
  kNameCodePage,   // bytes that are no text of the code page
  kNameReserved,   // a Windows device name (CON, NUL, COM1, ...), with or without an extension
  kNameTrailing,   // ends in a dot or a space, which Windows drops from a name
  kNameForbidden,  // '<', '>', '"' or '|', which Windows forbids in a name
  kCount
};

// Why a record or its line went nowhere.
enum class Drop {
  kUnknownRequest,  // a request code other than 0, 1, 2
  kPartialRecord,   // the connection ended inside a record
  kEmptyPattern,    // delete or replace with an empty text
  kNoFile,          // delete or replace for a log without files
  kWriteFailed,     // neither the log's directory nor the fallback took it
  kCount
};

// Why retention removed a log file (retention.h).
enum class RemovalReason {
  kFileCount,  // beyond the files kept per log
  kSize,       // its log's files, or all logs' files, past their size bound
  kAge,        // its newest line older than the age bound
  kFloor,      // the file system's free space below the floor
  kCount
};

const char* RefusalName(Refusal reason);
const char* DropName(Drop reason);
const char* RemovalReasonName(RemovalReason reason);

// The numbers alone: what the statistics file's writer is handed, a copy
// taken under the server's lock.
struct StatsCounts {
  uint64_t connections = 0;  // accepted since start
  uint64_t open_connections = 0;
  uint64_t records = 0;
  uint64_t lines = 0;  // lines handed to the files
  uint64_t bytes = 0;  // bytes of those lines as stored
  uint64_t deletes = 0;
  uint64_t replaces = 0;
  uint64_t fallback_lines = 0;  // lines that went to the fallback directory
  uint64_t open_files = 0;
  uint64_t files_closed_for_bound = 0;    // least recently written, closed for another
  uint64_t files_closed_idle = 0;         // not written for the close-idle time
  // Log files that retention removed, by reason, and their bytes; files it
  // chose that could not be removed (each counted once).
  uint64_t retention_removed[static_cast<int>(RemovalReason::kCount)] = {};
  uint64_t retention_removed_bytes = 0;
  uint64_t retention_remove_failures = 0;
  uint64_t connection_limit_reached = 0;  // times accepting stopped at the limit
  uint64_t deferred_connections = 0;      // accepted after waiting at the limit
  uint64_t accept_failures = 0;           // accept failed for want of descriptors or memory
  uint64_t reloads = 0;                   // settings read again and applied (SIGHUP, paramchange)
  uint64_t reloads_refused = 0;           // of those asked for, refused: the settings stayed
  uint64_t refused[static_cast<int>(Refusal::kCount)] = {};
  uint64_t dropped[static_cast<int>(Drop::kCount)] = {};
  uint64_t rewrites_refused_size = 0;  // deletes and replaces that would pass the size limit
  uint64_t links_refused = 0;          // log files that were symbolic links, not followed
  // Deletes and replaces whose finished file could not take the log file's
  // place while another process held it (a reader's view on Windows).
  uint64_t rewrites_refused_in_use = 0;

  void Refuse(Refusal r) { ++refused[static_cast<int>(r)]; }
  void Dropped(Drop d, uint64_t n = 1) { dropped[static_cast<int>(d)] += n; }
};

// One entry of the statistics: `key` in the statistics line, `metric` (the
// name after "trqlogd_", without the "_total" of a counter) and `help` in
// the Prometheus text. Either one number (`value`) or a family of numbers
// by reason (`reasons` of them, named by `reason`, each given by `of`).
struct StatsField {
  enum Kind { kCounter, kGauge };
  const char* key;
  const char* metric;
  Kind kind;
  const char* help;
  uint64_t StatsCounts::*value;
  int reasons;
  const char* (*reason)(int);
  uint64_t (*of)(const StatsCounts&, int);
};
// Every entry, in the statistics line's order. A new counter is one entry
// there (stats.cpp): the line and the Prometheus text both show it.
const std::vector<StatsField>& StatsFields();

// "connections=3 open=1 records=... refused[bad-length=0 ...] dropped[...]"
std::string CountersLine(const StatsCounts& counts);

struct Stats : StatsCounts {
  // More of the line from elsewhere (the forwarder's collectors).
  std::function<std::string()> more;
  // Given a copy of the counters by the server's own thread, outside its
  // lock: when it starts to serve, every kPublishIntervalMs while it serves,
  // and on SIGUSR1 (`asked`). The statistics file takes them from here.
  std::function<void(const StatsCounts& counts, bool asked)> publish;

  // CountersLine of these counters.
  std::string Counters() const { return CountersLine(*this); }
  // Counters() and then `more`.
  std::string Line() const;
};

constexpr int kPublishIntervalMs = 1000;
// The statistics file's name in the state directory (stats_file.h).
constexpr char kStatsFileName[] = "trqlogd.stats";
// Beside it, the same statistics as Prometheus text (prometheus_text.h).
constexpr char kPromFileName[] = "trqlogd.prom";

}  // namespace trqlogd

#endif  // TRQLOGD_STATS_H_
