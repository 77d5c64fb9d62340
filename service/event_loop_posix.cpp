// The service's event loop on Linux: epoll, an eventfd to wake a wait,
// signalfd for the stop signals. See event_loop.h.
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

#include "event_loop.h"

namespace trqlogd {
namespace loop {
namespace {

int Fd(Handle handle) { return static_cast<int>(handle); }

bool Control(int epoll, int op, int fd, uint32_t events, void* tag) {
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = events;
  event.data.ptr = tag;
  return epoll_ctl(epoll, op, fd, &event) == 0;
}

// The tag of the poller's own eventfd; never reported.
char g_wake_tag;

}  // namespace

bool StartNetwork(std::string*) {
  // A peer gone while we write is an error of the call, not a signal.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string LastSocketError() { return strerror(errno); }

Handle OpenLoopbackListener(uint16_t network_port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return kNoHandle;
  }
  // SO_REUSEADDR on Linux only lets a restart bind while the connections
  // of the previous run are in TIME_WAIT; a listening port stays ours.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = network_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(network_port)) + ": " + strerror(errno);
    close(fd);
    return kNoHandle;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    *error = std::string("listen: ") + strerror(errno);
    close(fd);
    return kNoHandle;
  }
  return fd;
}

AcceptResult Accept(Handle listener, Handle* connection, std::string* error) {
  int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    *connection = fd;
    return AcceptResult::kAccepted;
  }
  if (errno == EINTR || errno == ECONNABORTED) return AcceptResult::kRetry;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult::kEmpty;
  *error = strerror(errno);
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return AcceptResult::kOutOfRoom;
  return AcceptResult::kFailed;
}

ReceiveResult Receive(Handle connection, void* buffer, size_t capacity, size_t* size) {
  ssize_t n = recv(Fd(connection), buffer, capacity, 0);
  if (n > 0) {
    *size = static_cast<size_t>(n);
    return ReceiveResult::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReceiveResult::kNothing;
  return ReceiveResult::kClosed;
}

void ShutdownSend(Handle connection) { shutdown(Fd(connection), SHUT_WR); }

void CloseSocket(Handle socket) { close(Fd(socket)); }

bool HasInput(Handle socket) {
  struct pollfd p = {Fd(socket), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMicros(unsigned micros) { usleep(micros); }

// ---- Poller ---------------------------------------------------------------

struct Poller::State {
  int epoll = -1;
  int wake = -1;
  struct epoll_event events[256];
};

Poller::Poller() : state_(new State) {}

Poller::~Poller() {
  if (state_->epoll >= 0) close(state_->epoll);
  if (state_->wake >= 0) close(state_->wake);
  delete state_;
}

bool Poller::Open(std::string* error) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  state_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->epoll < 0 || state_->wake < 0 ||
      !Control(state_->epoll, EPOLL_CTL_ADD, state_->wake, EPOLLIN, &g_wake_tag)) {
    *error = strerror(errno);
    return false;
  }
  return true;
}

bool Poller::Add(Handle handle, void* tag) {
  return Control(state_->epoll, EPOLL_CTL_ADD, Fd(handle), EPOLLIN | EPOLLRDHUP, tag);
}

void Poller::SetInput(Handle handle, void* tag, bool on) {
  Control(state_->epoll, EPOLL_CTL_MOD, Fd(handle), on ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u, tag);
}

void Poller::Remove(Handle handle) { epoll_ctl(state_->epoll, EPOLL_CTL_DEL, Fd(handle), nullptr); }

int Poller::Wait(int timeout_ms, void** tags, int capacity, std::string* error) {
  const int most = capacity < 256 ? capacity : 256;
  int n = epoll_wait(state_->epoll, state_->events, most, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return 0;
    *error = std::string("epoll_wait: ") + strerror(errno);
    return -1;
  }
  int out = 0;
  for (int i = 0; i < n; ++i) {
    void* tag = state_->events[i].data.ptr;
    if (tag == &g_wake_tag) {
      uint64_t count;
      if (read(state_->wake, &count, sizeof count) < 0) {
        // Another wait took it already: nothing to clear.
      }
      continue;
    }
    tags[out++] = tag;
  }
  return out;
}

void Poller::Wake() {
  uint64_t one = 1;
  if (write(state_->wake, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses it, and that wakes the wait too.
  }
}

// ---- StopSignals ----------------------------------------------------------

StopSignals::StopSignals() = default;

StopSignals::~StopSignals() {
  if (handle_ != kNoHandle) close(Fd(handle_));
}

bool StopSignals::Take(Poller* poller, void* tag, StopCallback, void*, std::string* error) {
  // SIGHUP (a closed terminal, or a stopped service whose process group
  // lost its parent) stops the service as SIGTERM does, rather than ending
  // it with what it has read and not yet written.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0 || !poller->Add(fd, tag)) {
    *error = std::string("signalfd: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

StopSignals::Received StopSignals::Read() {
  Received received;
  struct signalfd_siginfo info;
  while (read(Fd(handle_), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      received.statistics = true;
    } else {
      received.stop = true;
      received.stop_name = "signal " + std::to_string(info.ssi_signo);
    }
  }
  return received;
}

}  // namespace loop
}  // namespace trqlogd
