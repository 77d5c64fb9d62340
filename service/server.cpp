#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "diag.h"
#include "log_name.h"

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
constexpr useconds_t kGatherMicros = 500;
// At shutdown the connections are read until all have been quiet for
// kDrainQuietMs, for kDrainLimitMs at most.
constexpr int kDrainQuietMs = 100;
constexpr int kDrainLimitMs = 5000;
// Out of descriptors, accepting pauses this long.
constexpr int kAcceptPauseMs = 100;

// Tags of the descriptors that are no connection.
char g_listener_tag;
char g_signal_tag;
char g_wake_tag;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

bool AddToEpoll(int epoll, int fd, uint32_t events, void* tag) {
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = events;
  event.data.ptr = tag;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Server::Server(const Settings& settings, LogFiles& files, Stats& stats)
    : settings_(settings), files_(files), stats_(stats) {}

Server::~Server() {
  StopWorkers();
  files_.StopRewriter();
  for (Connection* c : connections_) {
    close(c->fd);
    delete c;
  }
  if (listener_ >= 0) close(listener_);
  if (signals_ >= 0) close(signals_);
  if (epoll_ >= 0) close(epoll_);
}

bool Server::Listen(uint16_t network_port) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    Error("epoll_create1: %s", strerror(errno));
    return false;
  }
  // In this order: see TakeSignals.
  return TakeSignals() && OpenListener(network_port) && StartWorkers();
}

bool Server::TakeSignals() {
  // The signals come through the main loop, so that a stop happens between
  // two rounds, never in the middle of a write. They are blocked before the
  // socket listens (a stop that comes as soon as it accepts is not lost)
  // and before the workers start, so that every thread leaves them to the
  // signalfd. SIGHUP (a closed terminal, or a stopped service whose
  // process group lost its parent) stops it as SIGTERM does, rather than
  // ending it with what it has read and not yet written.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0 || !AddToEpoll(epoll_, signals_, EPOLLIN, &g_signal_tag)) {
    Error("signalfd: %s", strerror(errno));
    return false;
  }
  return true;
}

bool Server::OpenListener(uint16_t network_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    Error("socket: %s", strerror(errno));
    return false;
  }
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = network_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    Error("cannot listen on 127.0.0.1:%u: %s", ntohs(network_port), strerror(errno));
    return false;
  }
  if (listen(listener_, SOMAXCONN) != 0 || !AddToEpoll(epoll_, listener_, EPOLLIN, &g_listener_tag)) {
    Error("listen: %s", strerror(errno));
    return false;
  }
  return true;
}

bool Server::StartWorkers() {
  for (unsigned i = 0; i < settings_.threads; ++i) {
    Worker* w = new Worker;
    w->buffer.resize(kReadSize);
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    workers_.push_back(w);
    if (w->epoll < 0 || w->wake < 0 || !AddToEpoll(w->epoll, w->wake, EPOLLIN, &g_wake_tag)) {
      Error("cannot set up a worker: %s", strerror(errno));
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
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the connections wait in the backlog for a
        // moment, until some of ours have closed.
        Warning("cannot accept more connections now (%s); %zu open", strerror(errno), connections_.size());
        ++stats_.accept_failures;
        resume_accept_ms_ = NowMs() + kAcceptPauseMs;
      } else {
        taking_waiting_ = false;  // the queue is empty
        EndLimitEpisodeLocked();
      }
      return;
    }
    Connection* c = new Connection;
    c->fd = fd;
    Worker* w = workers_.empty() ? nullptr : workers_[next_worker_++ % workers_.size()];
    c->epoll = w != nullptr ? w->epoll : epoll_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->id = ++next_id_;
      c->index = connections_.size();
      connections_.push_back(c);
      ++stats_.connections;
      ++stats_.open_connections;
      if (taking_waiting_) ++stats_.deferred_connections;
    }
    if (!AddToEpoll(c->epoll, fd, EPOLLIN | EPOLLRDHUP, c)) {
      std::lock_guard<std::mutex> lock(mutex_);
      Warning("epoll_ctl: %s", strerror(errno));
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
  bool want = !accept_paused_ && !at_limit_ && listener_ >= 0;
  if (want == listening_) return;
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = want ? static_cast<uint32_t>(EPOLLIN) : 0u;
  event.data.ptr = &g_listener_tag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event);
  listening_ = want;
}

void Server::CloseConnectionLocked(Connection* c) {
  epoll_ctl(c->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  Connection* last = connections_.back();
  connections_[c->index] = last;
  last->index = c->index;
  connections_.pop_back();
  --stats_.open_connections;
  delete c;
  if (at_limit_ && connections_.size() < settings_.max_connections) {
    // The connections that the listen queue holds now waited at the limit.
    struct pollfd queue = {listener_, POLLIN, 0};
    at_limit_ = false;
    taking_waiting_ = listener_ >= 0 && poll(&queue, 1, 0) == 1;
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
  ssize_t n = recv(c->fd, buffer.data(), buffer.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadResult::kNothing;
  std::lock_guard<std::mutex> lock(mutex_);
  files_.SetTime(time(nullptr));
  if (n <= 0) {
    if (c->framer.pending() > 0) {
      stats_.Dropped(Drop::kPartialRecord);
      ClientWarning("connection %llu ended inside a record; its last %zu bytes are dropped",
                    static_cast<unsigned long long>(c->id), c->framer.pending());
    }
    CloseConnectionLocked(c);
    return ReadResult::kClosed;
  }
  *bytes += static_cast<size_t>(n);
  RecordFramer::Result result =
      c->framer.Feed(buffer.data(), static_cast<size_t>(n), [&](const uint8_t* record) { HandleRecord(c, record); });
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
      ClientWarning("connection %llu: log name \"%s\" refused (%s)", static_cast<unsigned long long>(c->id),
                    Printable(name, name_length).c_str(), RefusalName(why));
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
  std::vector<struct epoll_event> events(kMaxEvents);
  while (!stopping_.load(std::memory_order_acquire)) {
    int n = epoll_wait(w->epoll, events.data(), kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error("epoll_wait: %s", strerror(errno));
      return;
    }
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &g_wake_tag) continue;
      ReadOnce(static_cast<Connection*>(tag), w->buffer, &bytes);
    }
    if (bytes > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      files_.WriteAll();
    }
    if (bytes > 0 && bytes < kLightRound) usleep(kGatherMicros);
  }
}

void Server::StopWorkers() {
  stopping_.store(true, std::memory_order_release);
  for (Worker* w : workers_) {
    uint64_t one = 1;
    if (w->wake >= 0 && write(w->wake, &one, sizeof one) < 0) {
      // The eventfd cannot fail to take one increment; nothing to do.
    }
  }
  for (Worker* w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    if (w->epoll >= 0) close(w->epoll);
    if (w->wake >= 0) close(w->wake);
    delete w;
  }
  workers_.clear();
}

bool Server::HandleSignals() {
  bool stop = false;
  struct signalfd_siginfo info;
  while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      std::lock_guard<std::mutex> lock(mutex_);
      Info("statistics: %s", stats_.Line().c_str());
    } else {
      Info("stopping on signal %u", info.ssi_signo);
      stop = true;
    }
  }
  return stop;
}

void Server::SyncFiles() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!files_.unsynced()) return;
    files_.BeginFlush();
  }
  // One file at a time, each flushed without the lock (SyncNext takes it
  // only to pick the file), so that no writer waits for the disk.
  while (files_.SyncNext()) {
  }
}

void Server::Drain() {
  // Connections still in the backlog are complete on the client's side and
  // may already hold records: take them too, then stop accepting.
  AcceptAll();
  epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  close(listener_);
  listener_ = -1;
  listening_ = false;
  // The workers have ended: the connections move to the main epoll set.
  // Each is closed for sending, so that its client sees the end of the
  // stream: the library looks for it before a record (at least once a
  // millisecond under a writer that never pauses) and then stops
  // using the connection (it closes it and tries a new one, which finds no
  // listener). A writer that keeps sending therefore ends its connection
  // after the records it has already handed over, instead of holding the
  // stop open until the limit below cuts it off with unread records.
  for (Connection* c : connections_) {
    c->epoll = epoll_;
    AddToEpoll(epoll_, c->fd, EPOLLIN | EPOLLRDHUP, c);
    shutdown(c->fd, SHUT_WR);
  }
  // What a client has sent may still be on its way: its send returned when
  // the bytes were in its own socket buffer, which empties only as we read.
  // So read on until every connection has ended or been quiet for a moment,
  // within an overall limit against a client that ignores the end of the
  // stream and never stops.
  std::vector<uint8_t> buffer(kReadSize);
  std::vector<struct epoll_event> events(kMaxEvents);
  int64_t deadline = NowMs() + kDrainLimitMs;
  while (!connections_.empty()) {
    int n = epoll_wait(epoll_, events.data(), kMaxEvents, kDrainQuietMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag != &g_signal_tag && tag != &g_listener_tag) ReadOnce(static_cast<Connection*>(tag), buffer, &bytes);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    files_.WriteAll();
    if (NowMs() > deadline) {
      Warning("%zu connections still sending after %d ms; closing them", connections_.size(), kDrainLimitMs);
      break;
    }
  }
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

int Server::Run() {
  // Deletes and replaces run on the files' rewriter, which takes mutex_
  // only to report and to hand the log its file back.
  files_.StartRewriter(&mutex_);
  std::vector<struct epoll_event> events(kMaxEvents);
  int64_t next_sync = NowMs() + settings_.flush_interval_ms;
  bool accept_paused = false;
  for (;;) {
    int64_t now = NowMs();
    int64_t wake = next_sync;
    if (accept_paused && resume_accept_ms_ < wake) wake = resume_accept_ms_;
    int n = epoll_wait(epoll_, events.data(), kMaxEvents, wake > now ? static_cast<int>(wake - now) : 0);
    if (n < 0 && errno != EINTR) {
      Error("epoll_wait: %s", strerror(errno));
      StopWorkers();
      Drain();
      return 1;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &g_listener_tag) {
        AcceptAll();
      } else if (tag == &g_signal_tag) {
        stop = HandleSignals() || stop;
      }
    }
    if (stop) {
      StopWorkers();
      Drain();
      std::lock_guard<std::mutex> lock(mutex_);
      Info("stopped; statistics: %s", stats_.Line().c_str());
      return 0;
    }
    now = NowMs();
    // Out of descriptors: the listener leaves the set for a moment.
    bool pause = resume_accept_ms_ > now;
    if (pause != accept_paused) {
      std::lock_guard<std::mutex> lock(mutex_);
      accept_paused_ = pause;
      UpdateListenerLocked();
      accept_paused = pause;
    }
    if (now >= next_sync) {
      SyncFiles();
      next_sync = now + settings_.flush_interval_ms;
    }
  }
}

}  // namespace trqlogd
