// The service's own platform seam: its sockets, its wait for ready sockets
// and its stop signals. Everything else of the service is shared code; this
// header is the contract that both sides keep, with one implementation per
// platform beside it:
//   event_loop_posix.cpp  Linux: epoll, eventfd and signalfd
//   event_loop_win32.cpp  Windows: WSAPoll with a wake-up socket, and the
//                         console control handler (Ctrl+C, Ctrl+Break)
//
// Sockets are non-blocking, IPv4, and closed on exec where the platform has
// it. A Poller is a set of sockets waited on by one thread at a time; its
// Add, SetInput and Remove may be called from any thread, as may Wake.
#ifndef TRQLOGD_EVENT_LOOP_H_
#define TRQLOGD_EVENT_LOOP_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace trqlogd {
namespace loop {

// A socket, or another waitable handle the Poller reports (a file
// descriptor on Linux, a SOCKET on Windows).
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

// Starts the platform's socket library; once, before any other call. False
// with `error` when it cannot.
bool StartNetwork(std::string* error);

// The last socket error of the calling thread as text.
std::string LastSocketError();

// A listening socket on 127.0.0.1 with this port (network byte order). A
// restarted service can listen again at once while connections of its
// previous run linger; no other program can take the port while it listens.
// kNoHandle with `error` when it cannot.
Handle OpenLoopbackListener(uint16_t network_port, std::string* error);

enum class AcceptResult {
  kAccepted,
  kEmpty,      // no connection waits
  kRetry,      // a connection went before it was taken: try again
  kOutOfRoom,  // no descriptor or buffer for it now (error says which)
  kFailed,     // anything else (error says what)
};
AcceptResult Accept(Handle listener, Handle* connection, std::string* error);

enum class ReceiveResult {
  kData,     // *size bytes read
  kNothing,  // nothing there now
  kClosed,   // the peer closed or reset the connection, or it failed
};
ReceiveResult Receive(Handle connection, void* buffer, size_t capacity, size_t* size);

// Closes the sending side, so that the peer sees the end of the stream.
void ShutdownSend(Handle connection);
void CloseSocket(Handle socket);
// True when the socket has input now (for a listener: a connection waits).
bool HasInput(Handle socket);

// Milliseconds of a monotonic clock.
int64_t NowMs();
// Lets the calling thread sleep this many microseconds.
void SleepMicros(unsigned micros);

class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Makes the set (and its wake-up). False with `error` when it cannot.
  bool Open(std::string* error);
  // Watches `handle` for input and for its peer's close, reported as `tag`.
  bool Add(Handle handle, void* tag);
  // Turns the watch for input of a handle in the set on or off.
  void SetInput(Handle handle, void* tag, bool on);
  // Takes the handle out of the set; before it is closed.
  void Remove(Handle handle);
  // Waits up to timeout_ms (-1: without end) for handles to be ready and
  // puts their tags in tags[0 .. result - 1]; at most `capacity` of them.
  // 0 on a time-out or a Wake; -1 with `error` when the wait fails.
  int Wait(int timeout_ms, void** tags, int capacity, std::string* error);
  // Ends the current or next Wait. Thread-safe, never blocks.
  void Wake();

 private:
  struct State;
  State* state_;
};

// The process's stop signals: on Linux SIGTERM, SIGINT and SIGHUP (which
// stop the service) and SIGUSR1 (its statistics), taken as input of a
// Poller, so that they are handled between two rounds of the loop, never
// in the middle of a write; on Windows Ctrl+C, Ctrl+Break and the closing
// of the console window, which call `on_stop` from a thread of the system.
class StopSignals {
 public:
  struct Received {
    bool stop = false;
    bool statistics = false;
    std::string stop_name;  // "signal 15", "Ctrl+C", ...
  };
  // `why` names the event ("Ctrl+C"); a static text.
  using StopCallback = void (*)(void* context, const char* why);

  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Takes the signals for the whole process: before any other thread is
  // started (so that every thread leaves them here) and before the
  // service listens (so that a stop that comes as soon as it accepts is
  // not lost). Where they come as input, `poller` reports it as `tag`.
  bool Take(Poller* poller, void* tag, StopCallback on_stop, void* context, std::string* error);
  // What came since the last call, after the poller reported the tag.
  Received Read();

 private:
  Handle handle_ = kNoHandle;
};

}  // namespace loop
}  // namespace trqlogd

#endif  // TRQLOGD_EVENT_LOOP_H_
