// The forwarder: ships every record that trqlogd stored to one or more log
// collectors, from the log files themselves (never from memory), each
// collector on a thread of its own with its own position per log, kept in
// the state directory. Nothing of it runs under the lock that every stored
// line takes: the files tell it only which logs and directories are in use
// (NoteLog) and ask it before they remove a file (MayRemove). Each
// collector's work is a Forwarder::Collector (collector.h); the Forwarder
// owns them, keeps the logs known so far, and answers for retention and the
// statistics (forwarder.cpp).
#ifndef TRQLOGD_FORWARD_FORWARDER_H_
#define TRQLOGD_FORWARD_FORWARDER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector_url.h"
#include "log_files.h"
#include "session.h"
#include "syslog_message.h"

namespace trqlogd {
namespace forward {

struct ForwardConfig {
  std::vector<CollectorUrl> collectors;
  TlsFiles tls;
  int facility = kDefaultFacility;
  std::string state_dir;
  // Seconds a file that a collector has not finished is kept past the
  // retention bound before it is removed anyway (and reported).
  int64_t grace_seconds = 7 * 86400;
  int backoff_first_ms = 500;
  int backoff_most_ms = 30000;
  // A RELP collector that acknowledges nothing of what is on the way for
  // this long counts as gone.
  int answer_timeout_ms = 20000;
  // While a collector keeps failing, it is said again this often.
  int64_t remind_every_ms = 600000;
  std::string hostname;  // empty: the machine's name
  int idle_ms = 100;     // pause between looks at the files when all is shipped
  // Whether the service writes `log` (its name as in paths) to `dir`: a
  // stored position is taken only for a directory of the log's own
  // configuration, never for whatever directory the positions file names.
  // Empty: every directory is taken (the forwarder's own tests).
  std::function<bool(const std::string& log, const std::string& dir)> writes_log_to;
};

struct CollectorStatus {
  std::string url;
  bool connected = false;
  uint64_t sent = 0;        // records handed to the collector
  uint64_t safe = 0;        // of them acknowledged, or sent on a connection that stayed up
  uint64_t reconnects = 0;  // connections made again after one was lost
  uint64_t behind_bytes = 0, behind_lines = 0;
  bool lines_estimated = false;   // a large backlog's lines are estimated from the bytes
  uint64_t rewrites_refound = 0;  // positions found again by content after a rewrite
  std::string last_error;         // one line, bounded; outside text in it is escaped
};

class Forwarder : public FileObserver {
 public:
  explicit Forwarder(ForwardConfig config);
  ~Forwarder() override;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Makes the state directory, reads the positions and starts the threads.
  bool Start(std::string* why);
  // Settles what is on the way (briefly), saves the positions, ends the threads.
  void Stop();
  // Takes the configuration of a reload (its state_dir and writes_log_to
  // are the running ones): a collector no longer named stops and saves its
  // positions; a new one starts from the positions saved for it; one named
  // before and now keeps its thread and its connection, unless the
  // collectors' own settings changed (TLS files, facility, backoff, answer
  // timeout), which restarts each from its saved positions (what was on the
  // way may be sent again, nothing is skipped). The grace applies at once.
  // Called by the thread that called Start, while the files go on.
  void Reconfigure(ForwardConfig next);

  // The log `log` (its name as in paths) is written to `dir`. Cheap: called
  // under the files' lock.
  void NoteLog(const std::string& log, const std::string& dir) override;
  // Whether retention may remove `file` (generation, reader's file time) of
  // `log` in `dir`: true when every collector is past it, or when the grace
  // since retention first wanted it has passed, or for the free-space
  // `floor` (in these two cases a collector that had not got it all is
  // reported).
  bool MayRemove(const std::string& log, const std::string& dir, const std::string& file, int32_t generation,
                 int32_t time, bool floor) override;

  std::vector<CollectorStatus> Status() const;
  // "forward[relp://h:1 connected=1 sent=... ]" for the statistics line.
  std::string StatusLine() const;

 private:
  class Collector;
  struct LogRef {
    std::string log, dir;
  };
  // The logs known so far; collectors copy it when `version` moved on.
  std::vector<LogRef> Logs(uint64_t* version) const;

  // Starts a collector for `url` by `config`, from its saved positions;
  // null (said) when they cannot be read.
  std::unique_ptr<Collector> StartCollector(const ForwardConfig& config, const CollectorUrl& url);

  ForwardConfig config_;  // of the thread that calls Start and Reconfigure
  // Guards collectors_ (retention and the statistics look at them from
  // other threads while a reload changes them).
  mutable std::mutex collectors_mutex_;
  std::vector<std::unique_ptr<Collector>> collectors_;
  mutable std::mutex logs_mutex_;
  std::map<std::string, LogRef> logs_;
  uint64_t logs_version_ = 0;
  std::mutex grace_mutex_;  // guards the following
  int64_t grace_seconds_ = 0;
  std::map<std::string, int64_t> held_since_;  // files kept for the collectors, since when (wall ms)
};

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_FORWARDER_H_
