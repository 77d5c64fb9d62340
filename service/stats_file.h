// The statistics file: the running trqlogd keeps its statistics in
// STATE-DIR/trqlogd.stats, and `trqlogd --stats` reads them from there. The
// file is the only thing the two share: the command opens nothing else and
// talks to no process, so it opens no door into the service.
//
// The file is text, one "key: value" a line, a collector's fields indented
// under its "collector:" line:
//
//   trqlogd statistics
//   state: running                      (or stopped, after a graceful stop)
//   started: 2026-12-24T09:00:00.000Z   (UTC)
//   updated: 2026-12-24T09:30:00.123Z   (the stop's time once stopped)
//   statistics: connections=3 open=1 ...
//   collector: relp://logs.plant:2514
//     connected: yes
//     sent: 1200
//     acknowledged: 1200
//     behind-lines: 0                   (~N: estimated from the bytes)
//     behind-bytes: 0
//     reconnects: 1
//     refound: 0
//     last-error: connection refused
//   complete: yes
//
// The last line tells a whole file from a cut one. The file is replaced in
// one step (a temporary file renamed over it), when the service starts to
// serve, each second in which something changed, every kRefreshMs anyway
// (so that its age tells whether the service still runs), on SIGUSR1 and
// at a graceful stop. Its mode is 0640 on POSIX (before the umask): the
// service's group may read it where the directory lets it. It holds the
// counters, collector URLs and error texts only: every value is one line
// of printable text, cut at a PEM armour line; a URL or an error text also
// at kMaxValueBytes.
#ifndef TRQLOGD_STATS_FILE_H_
#define TRQLOGD_STATS_FILE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "forward/forwarder.h"
#include "stats.h"

namespace trqlogd {

// The file is written at least this often while the service runs.
constexpr int64_t kRefreshMs = 5000;
// Older than this and not marked stopped: the service seems to be gone
// (three refreshes missed).
constexpr int64_t kStaleMs = 3 * kRefreshMs;
constexpr size_t kMaxValueBytes = 512;
// A file beyond this is no statistics file of ours; it is not read.
constexpr uint64_t kMaxStatsFileBytes = 1 << 20;

struct StatsSnapshot {
  bool stopped = false;
  int64_t started_ms = 0;  // wall clock, ms since 1970 (UTC)
  int64_t updated_ms = 0;
  std::string counters;  // CountersLine(counts)
  // The numbers of `counters`: the writer's, for the Prometheus text; a
  // snapshot read back (ParseSnapshot) has the line alone.
  StatsCounts counts;
  std::vector<forward::CollectorStatus> collectors;
};

// The file's text; values made safe as the header says.
std::string FormatSnapshot(const StatsSnapshot& snapshot);
// Reads a file's text back; false with `why` for anything that FormatSnapshot
// does not write (a cut file, a line out of place, a bad number or time).
bool ParseSnapshot(const std::string& text, StatsSnapshot* snapshot, std::string* why);

// A collector's URL as the file shows it (one line of printable text,
// bounded); the Prometheus text labels the collector's samples with it.
std::string ShownCollectorUrl(const std::string& url);

// "2026-12-24T09:30:00.123Z" for `ms` since 1970, and back (false for
// anything else).
std::string UtcTime(int64_t ms);
bool ParseUtcTime(const std::string& text, int64_t* ms);

// The service's side. Every call comes from one thread at a time (the
// server's, then main's at the stop).
class StatsFileWriter {
 public:
  using CollectorsFn = std::function<std::vector<forward::CollectorStatus>()>;
  using ClockFn = std::function<int64_t()>;
  StatsFileWriter(std::string state_dir, CollectorsFn collectors, ClockFn wall_ms);

  // Makes the state directory. False with `why` when it cannot: the service
  // then runs without the file.
  bool Open(std::string* why);
  // The counters of now: written when `asked`, when something changed since
  // the last write, or kRefreshMs after it. The Prometheus text
  // (prometheus_text.h) is written beside it from the same snapshot.
  void Update(const StatsCounts& counts, bool asked);
  // After a graceful stop: the last counters, marked stopped.
  void Stopped(const StatsCounts& counts);
  std::string path() const { return path_; }
  std::string prom_path() const { return prom_path_; }

 private:
  void Write(StatsSnapshot snapshot, bool force);

  // Writes `text` to `path` in one step; a failure is said once, with what
  // it means `meanwhile`, until a write of that file succeeds again
  // (`*failing`).
  bool Replace(const std::string& path, const std::string& text, const char* meanwhile, bool* failing);

  std::string dir_, path_, prom_path_;
  CollectorsFn collectors_;
  ClockFn wall_ms_;
  bool open_ = false;
  int64_t started_ms_ = 0;
  int64_t written_ms_ = 0;
  bool written_ = false;
  std::string last_body_;  // of the last write, without its time
  bool failing_ = false;   // the last write failed (and was reported)
  bool prom_failing_ = false;
};

// The command's side: what `trqlogd --stats` prints and its exit status.
enum class StatsVerdict { kFresh, kStopped, kStale, kMissing, kUnreadable, kDamaged };
// The exit status of each verdict (2 is bad options).
int StatsExitStatus(StatsVerdict verdict);

struct StatsReport {
  StatsVerdict verdict = StatsVerdict::kMissing;
  std::string out;  // for standard output: the statistics with their age
  std::string err;  // for standard error: what is wrong or missing
};
// Reads STATE-DIR/trqlogd.stats, judged at `now_ms` (wall clock).
StatsReport ReadStatsReport(const std::string& state_dir, int64_t now_ms);

}  // namespace trqlogd

#endif  // TRQLOGD_STATS_FILE_H_
