// The wait of the service's threads for ready sockets, and its wake-up.
// os/posix/poller.cpp implements it with epoll and an eventfd,
// os/win32/poller.cpp with WSAPoll and a wake-up socket.
//
// A Poller is a set of sockets waited on by one thread at a time; its Add,
// SetInput and Remove may be called from any thread, as may Wake.
#ifndef TRQLOGD_OS_POLLER_H_
#define TRQLOGD_OS_POLLER_H_

#include <string>

#include "os/net.h"

namespace trqlogd {
namespace os {

class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Makes the set (and its wake-up). False with `error` when it cannot.
  bool Open(std::string* error);
  // Watches `socket` (on Linux also another descriptor: the stop signals')
  // for input and for its peer's close, reported as `tag`.
  bool Add(Socket socket, void* tag);
  // Turns the watch for input of a socket in the set on or off.
  void SetInput(Socket socket, void* tag, bool on);
  // Takes the socket out of the set; before it is closed.
  void Remove(Socket socket);
  // Waits up to timeout_ms (-1: without end) for sockets to be ready and
  // puts their tags in tags[0 .. result - 1]; at most `capacity` of them.
  // 0 on a time-out or a Wake; -1 with `error` when the wait fails.
  int Wait(int timeout_ms, void** tags, int capacity, std::string* error);
  // Ends the current or next Wait. Thread-safe, never blocks.
  void Wake();

 private:
  struct State;
  State* state_;
};

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_POLLER_H_
