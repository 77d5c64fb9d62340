// The network side of the log service. The main thread owns the listening
// socket, the signals and the flush timer; a small fixed set of worker
// threads serve the connections, each with its own poller, so that the
// reading of the sockets (the bulk of the work) runs in parallel. Every
// connection is non-blocking and belongs to one worker, which reads it once
// a round: a slow or stalled client holds up nobody, and its partial record
// waits in its framer. The records a worker has read are handled and their
// lines handed to the log files under one lock; a delete or replace reads
// and writes its file outside it, on the files' rewriter.
#ifndef TRQLOGD_SERVER_H_
#define TRQLOGD_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "log_files.h"
#include "os/net.h"
#include "os/poller.h"
#include "os/stop_signals.h"
#include "settings.h"
#include "stats.h"

namespace trqlogd {

// How far a stop has come, for a caller that reports it (the Windows
// service control manager wants to hear while the service stops).
struct DrainProgress {
  size_t open_connections = 0;  // still being read
  int64_t elapsed_ms = 0;       // since the stop began
  int64_t limit_ms = 0;         // the most the reading of them takes
  bool done = false;            // the last report: everything written and flushed
};
using DrainProgressCallback = std::function<void(const DrainProgress&)>;

// Reads the settings again for a reload, given the running ones: true
// with the settings to apply in `next` (what cannot change while running
// at its running value) and what changed in `report` (said once they
// apply), false (said) when they are refused as a whole. Called on the
// server's main thread, without its lock.
using SettingsReader = std::function<bool(const Settings& running, Settings* next, std::string* report)>;

class Server {
 public:
  // `settings` is the object that `files` reads too: a reload assigns it
  // under the lock that guards the files, so every reader that holds that
  // lock (or runs on the main thread, the one writer) sees one whole set.
  Server(Settings& settings, LogFiles& files, Stats& stats);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (port in network byte order, as it goes into
  // the socket address). False with a diagnostic when it cannot.
  bool Listen(uint16_t network_port);
  // Serves until a stop signal (SIGTERM, SIGINT; Ctrl+C or Ctrl+Break on
  // Windows) or RequestStop; then stops accepting, reads what
  // the connections had sent, writes, flushes and returns 0. Returns 1 when
  // the loop cannot run. While it reads the connections at the stop,
  // `progress` (when given) is called from this thread at least every
  // 100 ms (the queued deletes and replaces that follow are not reported
  // on), and once with done when all is written and flushed.
  int Run(const DrainProgressCallback& progress = nullptr);
  // Asks Run to stop as a stop signal does. From any thread, at any time
  // (before Run, too); it never blocks.
  void RequestStop();
  // Asks Run to read the settings again (SIGHUP does too), between two
  // rounds, through the reader given here (set before Run). From any
  // thread, at any time; it never blocks. Requests that come before the
  // reload begins are one reload.
  void SetSettingsReader(SettingsReader reader) { reader_ = std::move(reader); }
  void RequestReload();

 private:
  struct Connection {
    os::Socket socket = os::kNoSocket;
    os::Poller* poller = nullptr;  // the set it is in
    uint64_t id = 0;
    size_t index = 0;  // in connections_
    RecordFramer framer;
    // The last log name that passed the check, to skip checking the same
    // name again for every record.
    char name[trq::record::kLogNameSize] = {};
    size_t name_length = 0;
    bool name_ok = false;
    std::string log;
  };
  struct Worker {
    os::Poller poller;
    std::thread thread;
    std::vector<uint8_t> buffer;
    // For the watchdog (PetWatchdog): the rounds done, and whether the
    // worker waits for its sockets (idle, not stuck).
    std::atomic<uint64_t> rounds{0};
    std::atomic<bool> waiting{false};
    uint64_t rounds_at_ping = 0;  // the main thread's
  };
  enum class ReadResult { kRead, kNothing, kClosed };

  // The steps of Listen.
  bool TakeSignals();
  bool OpenListener(uint16_t network_port);
  bool StartWorkers();
  void AcceptAll();
  // The listener is in the main poller while accepting is neither
  // paused for want of descriptors nor stopped at the connection limit.
  void UpdateListenerLocked();
  // At the connection limit: accepting stops, said once per episode.
  void StopAtLimitLocked();
  void EndLimitEpisodeLocked();
  void WorkerLoop(Worker* worker);
  // Reads what the connection has, once, into `buffer`; kClosed when it is
  // closed now.
  ReadResult ReadOnce(Connection* c, std::vector<uint8_t>& buffer, size_t* bytes);
  // The following need mutex_.
  void HandleRecord(Connection* c, const uint8_t* record);
  void CloseConnectionLocked(Connection* c);

  bool HandleSignals();  // true on a stop signal
  // The settings read again and applied, all or nothing; counted.
  void Reload();
  // Below the connection limit again (it was raised, or a connection
  // closed): accepting goes on.
  void LeaveLimitIfBelowLocked();
  static void StopFromSignal(void* server, const char* why);
  void SyncFiles();
  // Closes the files not written for the close-idle time; the milliseconds
  // until the next one can be idle.
  int64_t CloseIdleFiles();
  void PublishStats();  // the counters to stats_.publish
  // After a round of Run: the service manager's watchdog ping when it is
  // due and every worker has come round since the last one; when the next
  // look is due.
  int64_t PetWatchdog(int64_t now);
  void StopWorkers();
  // The stop: no more connections, every client told the end of the
  // stream, what they sent read until they end or go quiet (within
  // kDrainLimitMs), then the rest closed and the files written and synced.
  void Drain(const DrainProgressCallback& progress);
  void ReportDrain(const DrainProgressCallback& progress, int64_t start, bool done);
  void StopListening();
  void EndConnectionsForDrain();
  void ReadUntilQuiet(const DrainProgressCallback& progress, int64_t start);
  void CloseDrainedConnections();

  Settings& settings_;  // written by Reload only, under mutex_
  LogFiles& files_;
  Stats& stats_;
  std::mutex mutex_;   // guards files_, stats_, connections_
  os::Poller poller_;  // the listener and the signals
  os::Socket listener_ = os::kNoSocket;
  os::StopSignals signals_;
  int64_t resume_accept_ms_ = 0;  // accepting paused until then (out of descriptors)
  // The following are guarded by mutex_.
  bool accept_paused_ = false;   // until resume_accept_ms_
  bool at_limit_ = false;        // settings_.max_connections are open
  bool limit_said_ = false;      // the limit was reported and not yet left well behind
  bool taking_waiting_ = false;  // accepting again after the limit: the queue holds waiting connections
  bool listening_ = true;        // the listener is in the main poller for input
  uint64_t next_id_ = 0;
  size_t next_worker_ = 0;
  std::atomic<bool> stopping_{false};              // the workers end
  std::atomic<bool> stop_requested_{false};        // Run stops
  std::atomic<bool> reload_requested_{false};      // Run reads the settings again
  SettingsReader reader_;
  std::atomic<const char*> stop_reason_{nullptr};  // what asked for it, when a signal did
  std::vector<Connection*> connections_;
  std::vector<Worker*> workers_;
};

}  // namespace trqlogd

#endif  // TRQLOGD_SERVER_H_
