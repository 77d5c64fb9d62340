#include "server.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "diag.h"
#include "log_name.h"
#include "os/clock.h"
#include "os/service_manager.h"

namespace trqlogd {
namespace {

// One read takes up to this much of a connection's stream (about 500
// records): large enough that a busy connection costs few system calls,
// and every other ready connection of the worker gets its turn in the same
// round.
constexpr size_t kReadSize = 1024 * 1024;
constexpr int kMaxEvents = 256;
// A worker round that read less than this is light: the worker then waits
// kGatherMicros before it looks again (a line waits at most that long).
// Fewer, larger reads cost the service and its clients less than waking
// for every record.
constexpr size_t kLightRound = 64 * 1024;
constexpr unsigned kGatherMicros = 500;
// At shutdown the connections are read until all have been quiet for
// kDrainQuietMs, for kDrainLimitMs at most.
constexpr int kDrainQuietMs = 100;
constexpr int kDrainLimitMs = 5000;
// Out of descriptors, accepting pauses this long.
constexpr int kAcceptPauseMs = 100;
// A watchdog ping held back for a worker inside a round is tried again
// this much later (the round is then over, unless the worker is stuck).
constexpr int kPingRetryMs = 20;

// Tags of the handles that are no connection.
char g_listener_tag;
char g_signal_tag;

using os::MonotonicMs;

// A log name as it can be shown: bytes outside printable ASCII as \xNN.
std::string Printable(const char* name, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

Server::Server(Settings& settings, LogFiles& files, Stats& stats)
    : settings_(settings), files_(files), stats_(stats) {}

Server::~Server() {
  StopWorkers();
  files_.StopRewriter();
  for (Connection* c : connections_) {
    os::CloseSocket(c->socket);
    delete c;
  }
  if (listener_ != os::kNoSocket) os::CloseSocket(listener_);
}

bool Server::Listen(uint16_t network_port) {
  std::string error;
  if (!os::StartNetwork(&error) || !poller_.Open(&error)) {
    Error(Event::kStartFailure, "cannot set up the event loop: %s", error.c_str());
    return false;
  }
  // In this order: see TakeSignals.
  return TakeSignals() && OpenListener(network_port) && StartWorkers();
}

bool Server::TakeSignals() {
  // The signals come through the main loop, so that a stop happens between
  // two rounds, never in the middle of a write; they are taken before the
  // socket listens and before the workers start (see StopSignals::Take).
  std::string error;
  if (!signals_.Take(&poller_, &g_signal_tag, &Server::StopFromSignal, this, &error)) {
    Error("%s", error.c_str());
    return false;
  }
  return true;
}

void Server::StopFromSignal(void* server, const char* why) {
  Server* self = static_cast<Server*>(server);
  self->stop_reason_.store(why, std::memory_order_release);
  self->RequestStop();
}

void Server::RequestStop() {
  stop_requested_.store(true, std::memory_order_release);
  poller_.Wake();
}

void Server::RequestReload() {
  reload_requested_.store(true, std::memory_order_release);
  poller_.Wake();
}

void Server::Reload() {
  Settings next;
  std::string report;
  const bool read = reader_ && reader_(settings_, &next, &report);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!read) {
    ++stats_.reloads_refused;
    return;
  }
  settings_ = next;
  // Files beyond a lowered bound close now; retention takes its new
  // settings at once. Connections stay: beyond a lowered limit new ones
  // wait, below a raised one they are taken again.
  files_.Reconfigured();
  LeaveLimitIfBelowLocked();
  ++stats_.reloads;
  Info("%s", report.c_str());
}

bool Server::OpenListener(uint16_t network_port) {
  std::string error;
  listener_ = os::OpenLoopbackListener(network_port, &error);
  if (listener_ == os::kNoSocket) {
    Error(Event::kStartFailure, "%s", error.c_str());
    return false;
  }
  if (!poller_.Add(listener_, &g_listener_tag)) {
    Error(Event::kStartFailure, "listen: %s", os::LastSocketError().c_str());
    return false;
  }
  return true;
}

bool Server::StartWorkers() {
  for (unsigned i = 0; i < settings_.threads; ++i) {
    Worker* w = new Worker;
    w->buffer.resize(kReadSize);
    workers_.push_back(w);
    std::string error;
    if (!w->poller.Open(&error)) {
      Error("cannot set up a worker: %s", error.c_str());
      return false;
    }
    w->thread = std::thread(&Server::WorkerLoop, this, w);
  }
  return true;
}

void Server::AcceptAll() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (settings_.max_connections != 0 && connections_.size() >= settings_.max_connections) {
        StopAtLimitLocked();
        return;
      }
    }
    os::Socket socket = os::kNoSocket;
    std::string error;
    os::AcceptResult accepted = os::Accept(listener_, &socket, &error);
    if (accepted == os::AcceptResult::kRetry) continue;
    if (accepted != os::AcceptResult::kAccepted) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (accepted == os::AcceptResult::kOutOfRoom) {
        // Out of descriptors: the connections wait in the backlog for a
        // moment, until some of ours have closed.
        Warning("cannot accept more connections now (%s); %zu open", error.c_str(), connections_.size());
        ++stats_.accept_failures;
        resume_accept_ms_ = MonotonicMs() + kAcceptPauseMs;
      } else {
        taking_waiting_ = false;  // the queue is empty
        EndLimitEpisodeLocked();
      }
      return;
    }
    Connection* c = new Connection;
    c->socket = socket;
    Worker* w = workers_.empty() ? nullptr : workers_[next_worker_++ % workers_.size()];
    c->poller = w != nullptr ? &w->poller : &poller_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->id = ++next_id_;
      c->index = connections_.size();
      connections_.push_back(c);
      ++stats_.connections;
      ++stats_.open_connections;
      if (taking_waiting_) ++stats_.deferred_connections;
    }
    if (!c->poller->Add(socket, c)) {
      std::lock_guard<std::mutex> lock(mutex_);
      Warning("cannot watch a connection: %s", os::LastSocketError().c_str());
      CloseConnectionLocked(c);
    }
  }
}

void Server::StopAtLimitLocked() {
  if (at_limit_) return;
  at_limit_ = true;
  ++stats_.connection_limit_reached;
  if (!limit_said_) {
    // Once, not for every connection that comes while the limit holds: the
    // statistics count how often it was reached and how many waited.
    Warning(
        "connection limit reached (%zu open, --max-connections): not accepting; new connections wait until one "
        "closes",
        connections_.size());
    limit_said_ = true;
  }
  UpdateListenerLocked();
}

void Server::UpdateListenerLocked() {
  bool want = !accept_paused_ && !at_limit_ && listener_ != os::kNoSocket;
  if (want == listening_) return;
  poller_.SetInput(listener_, &g_listener_tag, want);
  listening_ = want;
}

void Server::CloseConnectionLocked(Connection* c) {
  c->poller->Remove(c->socket);
  os::CloseSocket(c->socket);
  Connection* last = connections_.back();
  connections_[c->index] = last;
  last->index = c->index;
  connections_.pop_back();
  --stats_.open_connections;
  delete c;
  LeaveLimitIfBelowLocked();
}

void Server::LeaveLimitIfBelowLocked() {
  if (at_limit_ && connections_.size() < settings_.max_connections) {
    // The connections that the listen queue holds now waited at the limit.
    at_limit_ = false;
    taking_waiting_ = listener_ != os::kNoSocket && os::HasInput(listener_);
    UpdateListenerLocked();
  }
  EndLimitEpisodeLocked();
}

void Server::EndLimitEpisodeLocked() {
  // The limit is reported again only after no connection waits any more
  // and the open ones have fallen well below it, not each time one closes
  // and the next one is taken.
  if (!limit_said_ || at_limit_ || taking_waiting_ ||
      connections_.size() + settings_.max_connections / 10 + 1 > settings_.max_connections) {
    return;
  }
  Info("accepting connections again: %zu open, none waiting", connections_.size());
  limit_said_ = false;
}

Server::ReadResult Server::ReadOnce(Connection* c, std::vector<uint8_t>& buffer, size_t* bytes) {
  size_t n = 0;
  os::ReceiveResult received = os::Receive(c->socket, buffer.data(), buffer.size(), &n);
  if (received == os::ReceiveResult::kNothing) return ReadResult::kNothing;
  std::lock_guard<std::mutex> lock(mutex_);
  files_.SetTime(time(nullptr));
  if (received == os::ReceiveResult::kClosed) {
    if (c->framer.pending() > 0) {
      stats_.Dropped(Drop::kPartialRecord);
      ClientWarning("connection %llu ended inside a record; its last %zu bytes are dropped",
                    static_cast<unsigned long long>(c->id), c->framer.pending());
    }
    CloseConnectionLocked(c);
    return ReadResult::kClosed;
  }
  *bytes += n;
  RecordFramer::Result result =
      c->framer.Feed(buffer.data(), n, [&](const uint8_t* record) { HandleRecord(c, record); });
  if (result == RecordFramer::Result::kBadLength) {
    // Without a valid length nothing later on this connection can be
    // framed, so the connection ends here.
    stats_.Refuse(Refusal::kBadLength);
    ClientWarning("connection %llu sent a record of length %u, not %zu; connection closed",
                  static_cast<unsigned long long>(c->id), c->framer.bad_length(), trq::record::kSize);
    CloseConnectionLocked(c);
    return ReadResult::kClosed;
  }
  return ReadResult::kRead;
}

void Server::HandleRecord(Connection* c, const uint8_t* record) {
  namespace rec = trq::record;
  ++stats_.records;
  const char* name = reinterpret_cast<const char*>(record + rec::kLogNameOffset);
  size_t name_length = rec::FieldLength(record + rec::kLogNameOffset, rec::kLogNameSize);
  if (!c->name_ok || name_length != c->name_length || memcmp(name, c->name, name_length) != 0) {
    Refusal why;
    c->name_ok = false;
    if (!CheckLogName(name, name_length, &why)) {
      stats_.Refuse(why);
      ClientWarning(Event::kRefusedName, "connection %llu: log name \"%s\" refused (%s)",
                    static_cast<unsigned long long>(c->id), Printable(name, name_length).c_str(), RefusalName(why));
      return;
    }
    memcpy(c->name, name, name_length);
    c->name_length = name_length;
    c->name_ok = true;
    c->log.assign(name, name_length);
  }
  const char* text1 = reinterpret_cast<const char*>(record + rec::kText1Offset);
  size_t text1_length = rec::FieldLength(record + rec::kText1Offset, rec::kTextSize);
  uint16_t request = rec::GetU16(record + rec::kRequestOffset);
  switch (request) {
    case rec::kPutLine: files_.PutLine(c->log, text1, text1_length); break;
    case rec::kDelete: files_.Delete(c->log, text1, text1_length); break;
    case rec::kReplace:
      files_.Replace(c->log, text1, text1_length, reinterpret_cast<const char*>(record + rec::kText2Offset),
                     rec::FieldLength(record + rec::kText2Offset, rec::kTextSize));
      break;
    default:
      // A request this service does not know: the record is dropped (the
      // connection stays, the framing is sound), counted and reported.
      stats_.Dropped(Drop::kUnknownRequest);
      ClientWarning("connection %llu: unknown request code %u dropped", static_cast<unsigned long long>(c->id),
                    request);
      break;
  }
}

void Server::WorkerLoop(Worker* w) {
  void* tags[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    std::string error;
    w->waiting.store(true);
    int n = w->poller.Wait(-1, tags, kMaxEvents, &error);
    w->waiting.store(false);
    if (n < 0) {
      Error("%s", error.c_str());
      return;
    }
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) ReadOnce(static_cast<Connection*>(tags[i]), w->buffer, &bytes);
    if (bytes > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      files_.WriteAll();
    }
    if (bytes > 0 && bytes < kLightRound) os::SleepMicros(kGatherMicros);
    w->rounds.fetch_add(1);
  }
}

// The ping goes out from this loop alone, after a round of it, never from a
// thread of its own: a loop that hangs (a stopped process, a wait on
// mutex_ that never ends, a sync that the disk never finishes) stops the
// pings, and the manager restarts the service. A worker stuck inside a
// round (it has not come round since the last ping and does not wait for
// its sockets), or ended by a failed wait, holds the ping back too, so
// that its connections, which nobody else reads, count as a hang. Not seen: the rewriter's thread (a
// delete or replace that hangs stops only that log's rewrites) and the
// forwarder's threads (their own time limits end their waits).
int64_t Server::PetWatchdog(int64_t now) {
  if (now < os::WatchdogDueMs()) return os::WatchdogDueMs();
  for (Worker* w : workers_) {
    if (!w->waiting.load() && w->rounds.load() == w->rounds_at_ping) return now + kPingRetryMs;
  }
  for (Worker* w : workers_) w->rounds_at_ping = w->rounds.load();
  const std::string said = os::NotifyWatchdog(now);
  if (!said.empty()) Warning("%s", said.c_str());
  return os::WatchdogDueMs();
}

void Server::StopWorkers() {
  stopping_.store(true, std::memory_order_release);
  for (Worker* w : workers_) w->poller.Wake();
  for (Worker* w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    delete w;
  }
  workers_.clear();
}

bool Server::HandleSignals() {
  os::StopSignals::Received received = signals_.Read();
  if (received.statistics) {
    StatsCounts counts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Info("statistics: %s", stats_.Line().c_str());
      counts = stats_;
    }
    if (stats_.publish) stats_.publish(counts, true);
  }
  if (received.reload) RequestReload();
  if (received.stop) Info("stopping on %s", received.stop_name.c_str());
  return received.stop;
}

void Server::PublishStats() {
  StatsCounts counts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts = stats_;
  }
  stats_.publish(counts, false);
}

void Server::SyncFiles() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.SetTime(time(nullptr));
    files_.RetainIfDue();
    if (!files_.unsynced()) return;
    files_.BeginFlush();
  }
  // One file at a time, each flushed without the lock (SyncNext takes it
  // only to pick the file), so that no writer waits for the disk.
  while (files_.SyncNext()) {
  }
}

int64_t Server::CloseIdleFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.SetTime(time(nullptr));
  return static_cast<int64_t>(files_.CloseIdle()) * 1000;
}

void Server::ReportDrain(const DrainProgressCallback& progress, int64_t start, bool done) {
  if (!progress) return;
  DrainProgress p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p.open_connections = connections_.size();
  }
  p.elapsed_ms = MonotonicMs() - start;
  p.limit_ms = kDrainLimitMs;
  p.done = done;
  progress(p);
}

void Server::StopListening() {
  // Connections still in the backlog are complete on the client's side and
  // may already hold records: take them too, then stop accepting.
  AcceptAll();
  poller_.Remove(listener_);
  os::CloseSocket(listener_);
  listener_ = os::kNoSocket;
  listening_ = false;
}

void Server::EndConnectionsForDrain() {
  // The workers have ended: the connections move to the main poller.
  // Each is closed for sending, so that its client sees the end of the
  // stream: the library looks for it before a record (at least once a
  // millisecond under a writer that never pauses) and then stops
  // using the connection (it closes it and tries a new one, which finds no
  // listener). A writer that keeps sending therefore ends its connection
  // after the records it has already handed over, instead of holding the
  // stop open until the limit below cuts it off with unread records.
  for (Connection* c : connections_) {
    c->poller = &poller_;
    poller_.Add(c->socket, c);
    os::ShutdownSend(c->socket);
  }
}

void Server::ReadUntilQuiet(const DrainProgressCallback& progress, int64_t start) {
  // What a client has sent may still be on its way: its send returned when
  // the bytes were in its own socket buffer, which empties only as we read.
  // So read on until every connection has ended or been quiet for a moment,
  // within an overall limit against a client that ignores the end of the
  // stream and never stops.
  std::vector<uint8_t> buffer(kReadSize);
  void* tags[kMaxEvents];
  int64_t deadline = start + kDrainLimitMs;
  int64_t quiet_until = MonotonicMs() + kDrainQuietMs;
  int64_t next_report = MonotonicMs() + kDrainQuietMs;
  while (!connections_.empty()) {
    int64_t now = MonotonicMs();
    if (now >= quiet_until) break;
    std::string error;
    int n = poller_.Wait(static_cast<int>(quiet_until - now), tags, kMaxEvents, &error);
    if (n < 0) break;
    size_t bytes = 0;
    bool connection_ready = false;
    for (int i = 0; i < n; ++i) {
      void* tag = tags[i];
      if (tag == &g_signal_tag) {
        signals_.Read();  // a second stop changes nothing
        continue;
      }
      connection_ready = true;
      ReadOnce(static_cast<Connection*>(tag), buffer, &bytes);
    }
    // A wake or a signal is no activity of the connections: the quiet
    // period runs on.
    if (connection_ready) quiet_until = MonotonicMs() + kDrainQuietMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files_.WriteAll();
      if (MonotonicMs() > deadline) {
        Warning("%zu connections still sending after %d ms; closing them", connections_.size(), kDrainLimitMs);
        break;
      }
    }
    if (MonotonicMs() >= next_report) {
      ReportDrain(progress, start, false);
      next_report = MonotonicMs() + kDrainQuietMs;
    }
  }
}

void Server::CloseDrainedConnections() {
  // The deletes and replaces still queued, and the lines their logs held
  // meanwhile, before the last write.
  files_.StopRewriter();
  std::lock_guard<std::mutex> lock(mutex_);
  while (!connections_.empty()) {
    Connection* c = connections_.back();
    if (c->framer.pending() > 0) {
      stats_.Dropped(Drop::kPartialRecord);
      ClientWarning("connection %llu was inside a record at shutdown; its last %zu bytes are dropped",
                    static_cast<unsigned long long>(c->id), c->framer.pending());
    }
    CloseConnectionLocked(c);
  }
  files_.WriteAll();
  files_.SyncAll();
}

void Server::Drain(const DrainProgressCallback& progress) {
  const int64_t start = MonotonicMs();
  StopListening();
  ReportDrain(progress, start, false);
  EndConnectionsForDrain();
  ReadUntilQuiet(progress, start);
  CloseDrainedConnections();
}

int Server::Run(const DrainProgressCallback& progress) {
  // Deletes and replaces run on the files' rewriter, which takes mutex_
  // only to report and to hand the log its file back.
  files_.StartRewriter(&mutex_);
  void* tags[kMaxEvents];
  int64_t next_sync = MonotonicMs() + settings_.flush_interval_ms;
  // The close of idle files; none when they are never closed.
  int64_t next_idle_close = settings_.close_idle_s > 0 ? MonotonicMs() + settings_.close_idle_s * 1000ll : INT64_MAX;
  int64_t next_publish = MonotonicMs();  // at once: the statistics file is there from the start
  bool accept_paused = false;
  int64_t next_ping_look = MonotonicMs();
  for (;;) {
    int64_t now = MonotonicMs();
    if (stats_.publish && now >= next_publish) {
      PublishStats();
      next_publish = now + kPublishIntervalMs;
    }
    int64_t wake = std::min(next_sync, next_idle_close);
    if (stats_.publish && next_publish < wake) wake = next_publish;
    if (accept_paused && resume_accept_ms_ < wake) wake = resume_accept_ms_;
    wake = std::min(wake, next_ping_look);
    std::string error;
    // A stop asked for already (before Run, too) is not waited for.
    const bool stop_asked = stop_requested_.load(std::memory_order_acquire);
    int n = poller_.Wait(wake > now && !stop_asked ? static_cast<int>(wake - now) : 0, tags, kMaxEvents, &error);
    if (n < 0) {
      Error("%s", error.c_str());
      StopWorkers();
      Drain(progress);
      if (progress) progress(DrainProgress{0, 0, kDrainLimitMs, true});
      return 1;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      void* tag = tags[i];
      if (tag == &g_listener_tag) {
        AcceptAll();
      } else if (tag == &g_signal_tag) {
        stop = HandleSignals() || stop;
      }
    }
    if (!stop && stop_requested_.load(std::memory_order_acquire)) {
      const char* why = stop_reason_.load(std::memory_order_acquire);
      if (why != nullptr) {
        Info("stopping on %s", why);
      } else {
        Info("stopping as requested");
      }
      stop = true;
    }
    if (stop) {
      const int64_t began = MonotonicMs();
      StopWorkers();
      Drain(progress);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Info(Event::kStopped, "stopped; statistics: %s", stats_.Line().c_str());
      }
      if (progress) progress(DrainProgress{0, MonotonicMs() - began, kDrainLimitMs, true});
      return 0;
    }
    now = MonotonicMs();
    // Out of descriptors: the listener leaves the set for a moment.
    bool pause = resume_accept_ms_ > now;
    if (pause != accept_paused) {
      std::lock_guard<std::mutex> lock(mutex_);
      accept_paused_ = pause;
      UpdateListenerLocked();
      accept_paused = pause;
    }
    if (reload_requested_.exchange(false, std::memory_order_acq_rel)) {
      Reload();
      // The new intervals count from now; idle files are closed by the
      // new time at once.
      now = MonotonicMs();
      next_sync = std::min(next_sync, now + settings_.flush_interval_ms);
      next_idle_close = settings_.close_idle_s > 0 ? now : INT64_MAX;
    }
    if (now >= next_sync) {
      SyncFiles();
      next_sync = now + settings_.flush_interval_ms;
    }
    if (now >= next_idle_close) next_idle_close = MonotonicMs() + CloseIdleFiles();
    next_ping_look = PetWatchdog(MonotonicMs());
  }
}

}  // namespace trqlogd
