// The wait for ready sockets on Linux: epoll, and an eventfd to wake a wait
// (os/poller.h).
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "internal.h"
#include "os/poller.h"

namespace trqlogd {
namespace os {
namespace {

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

struct Poller::State {
  int epoll = -1;
  // Atomic: a Wake may come from another thread while Open makes it.
  std::atomic<int> wake{-1};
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
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->epoll < 0 || wake < 0 || !Control(state_->epoll, EPOLL_CTL_ADD, wake, EPOLLIN, &g_wake_tag)) {
    *error = strerror(errno);
    if (wake >= 0) close(wake);
    return false;
  }
  state_->wake.store(wake, std::memory_order_release);
  return true;
}

bool Poller::Add(Socket socket, void* tag) {
  return Control(state_->epoll, EPOLL_CTL_ADD, Fd(socket), EPOLLIN | EPOLLRDHUP, tag);
}

void Poller::SetInput(Socket socket, void* tag, bool on) {
  Control(state_->epoll, EPOLL_CTL_MOD, Fd(socket), on ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u, tag);
}

void Poller::Remove(Socket socket) { epoll_ctl(state_->epoll, EPOLL_CTL_DEL, Fd(socket), nullptr); }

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
  // Before Open there is no wait to end.
  const int wake = state_->wake.load(std::memory_order_acquire);
  uint64_t one = 1;
  if (wake >= 0 && write(wake, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses it, and that wakes the wait too.
  }
}

}  // namespace os
}  // namespace trqlogd
