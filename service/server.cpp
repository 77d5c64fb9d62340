#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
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
// and every other ready connection gets its turn in the same round.
constexpr size_t kReadSize = 1024 * 1024;
constexpr int kMaxEvents = 256;
// A round that read less than this is light: the loop then waits
// kGatherMicros before it looks again (a line waits at most that long).
constexpr size_t kLightRound = 64 * 1024;
constexpr useconds_t kGatherMicros = 500;
// At shutdown the connections are read until all have been quiet for
// kDrainQuietMs, for kDrainLimitMs at most.
constexpr int kDrainQuietMs = 100;
constexpr int kDrainLimitMs = 5000;

// Tags of the two descriptors that are no connection.
char g_listener_tag;
char g_signal_tag;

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

}  // namespace

Server::Server(const Settings& settings, LogFiles& files, Stats& stats)
    : settings_(settings), files_(files), stats_(stats), buffer_(kReadSize) {}

Server::~Server() {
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
  if (listen(listener_, SOMAXCONN) != 0) {
    Error("listen: %s", strerror(errno));
    return false;
  }
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.ptr = &g_listener_tag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
    Error("epoll_ctl: %s", strerror(errno));
    return false;
  }

  // The signals come through the loop, so that a stop happens between two
  // rounds, never in the middle of a write.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    Error("signalfd: %s", strerror(errno));
    return false;
  }
  event.data.ptr = &g_signal_tag;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event) != 0) {
    Error("epoll_ctl: %s", strerror(errno));
    return false;
  }
  return true;
}

void Server::PauseAccepting(bool pause) {
  if (pause == accept_paused_ || listener_ < 0) return;
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
  event.data.ptr = &g_listener_tag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event);
  accept_paused_ = pause;
}

void Server::AcceptAll() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the connections wait in the backlog until one
        // of ours closes.
        Warning("cannot accept more connections now (%s); %zu open", strerror(errno), connections_.size());
        PauseAccepting(true);
      }
      return;
    }
    Connection* c = new Connection;
    c->fd = fd;
    c->id = ++next_id_;
    c->index = connections_.size();
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Warning("epoll_ctl: %s", strerror(errno));
      close(fd);
      delete c;
      continue;
    }
    connections_.push_back(c);
    ++stats_.connections;
    ++stats_.open_connections;
  }
}

void Server::CloseConnection(Connection* c) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  Connection* last = connections_.back();
  connections_[c->index] = last;
  last->index = c->index;
  connections_.pop_back();
  --stats_.open_connections;
  delete c;
  PauseAccepting(false);
}

Server::ReadResult Server::ReadOnce(Connection* c) {
  ssize_t n = recv(c->fd, buffer_.data(), buffer_.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadResult::kNothing;
  if (n <= 0) {
    if (c->framer.pending() > 0) {
      stats_.Dropped(Drop::kPartialRecord);
      ClientWarning("connection %llu ended inside a record; its last %zu bytes are dropped",
                    static_cast<unsigned long long>(c->id), c->framer.pending());
    }
    CloseConnection(c);
    return ReadResult::kClosed;
  }
  round_bytes_ += static_cast<size_t>(n);
  RecordFramer::Result result =
      c->framer.Feed(buffer_.data(), static_cast<size_t>(n), [&](const uint8_t* record) { HandleRecord(c, record); });
  if (result == RecordFramer::Result::kBadLength) {
    // Without a valid length nothing later on this connection can be
    // framed, so the connection ends here.
    stats_.Refuse(Refusal::kBadLength);
    ClientWarning("connection %llu sent a record of length %u, not %zu; connection closed",
                  static_cast<unsigned long long>(c->id), c->framer.bad_length(), trq::record::kSize);
    CloseConnection(c);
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
    case rec::kPutLine:
      files_.PutLine(c->log, text1, text1_length);
      break;
    case rec::kDelete:
      files_.Delete(c->log, text1, text1_length);
      break;
    case rec::kReplace:
      files_.Replace(c->log, text1, text1_length, reinterpret_cast<const char*>(record + rec::kText2Offset),
                     rec::FieldLength(record + rec::kText2Offset, rec::kTextSize));
      break;
    default:
      stats_.Dropped(Drop::kUnknownRequest);
      ClientWarning("connection %llu: unknown request code %u dropped", static_cast<unsigned long long>(c->id),
                    request);
      break;
  }
}

bool Server::HandleSignals() {
  bool stop = false;
  struct signalfd_siginfo info;
  while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      Info("statistics: %s", stats_.Line().c_str());
    } else {
      Info("stopping on signal %u", info.ssi_signo);
      stop = true;
    }
  }
  return stop;
}

void Server::Shutdown() {
  // Connections still in the backlog are complete on the client's side and
  // may already hold records: take them too, then stop accepting.
  PauseAccepting(false);
  AcceptAll();
  epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  close(listener_);
  listener_ = -1;
  // What a client has sent may still be on its way: its send returned when
  // the bytes were in its own socket buffer, which empties only as we read.
  // So read on until every connection has been quiet for a moment (or has
  // ended), within an overall limit against a client that never stops.
  std::vector<struct epoll_event> events(kMaxEvents);
  int64_t deadline = NowMs() + kDrainLimitMs;
  while (!connections_.empty()) {
    int n = epoll_wait(epoll_, events.data(), kMaxEvents, kDrainQuietMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    files_.SetTime(time(nullptr));
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag != &g_signal_tag && tag != &g_listener_tag) ReadOnce(static_cast<Connection*>(tag));
    }
    files_.WriteAll();
    if (NowMs() > deadline) {
      Warning("%zu connections still sending after %d ms; closing them", connections_.size(), kDrainLimitMs);
      break;
    }
  }
  while (!connections_.empty()) {
    Connection* c = connections_.back();
    if (c->framer.pending() > 0) {
      stats_.Dropped(Drop::kPartialRecord);
      ClientWarning("connection %llu was inside a record at shutdown; its last %zu bytes are dropped",
                    static_cast<unsigned long long>(c->id), c->framer.pending());
    }
    CloseConnection(c);
  }
  files_.WriteAll();
  files_.SyncAll();
}

int Server::Run() {
  std::vector<struct epoll_event> events(kMaxEvents);
  int64_t next_sync = NowMs() + settings_.flush_interval_ms;
  for (;;) {
    int timeout = -1;
    if (files_.unsynced()) {
      int64_t wait = next_sync - NowMs();
      timeout = wait < 0 ? 0 : static_cast<int>(wait);
    }
    int n = epoll_wait(epoll_, events.data(), kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error("epoll_wait: %s", strerror(errno));
      Shutdown();
      return 1;
    }
    files_.SetTime(time(nullptr));
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &g_listener_tag) {
        AcceptAll();
      } else if (tag == &g_signal_tag) {
        stop = HandleSignals() || stop;
      } else {
        ReadOnce(static_cast<Connection*>(tag));
      }
    }
    files_.WriteAll();
    // After a light round, let the clients' records gather for a moment:
    // fewer, larger reads cost the service and its clients less than
    // waking for every record.
    if (round_bytes_ > 0 && round_bytes_ < kLightRound) usleep(kGatherMicros);
    round_bytes_ = 0;
    if (stop) {
      Shutdown();
      Info("stopped; statistics: %s", stats_.Line().c_str());
      return 0;
    }
    int64_t now = NowMs();
    if (now >= next_sync) {
      if (files_.unsynced()) files_.SyncAll();
      next_sync = now + settings_.flush_interval_ms;
    }
  }
}

}  // namespace trqlogd
