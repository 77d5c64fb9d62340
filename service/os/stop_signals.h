// The process's stop signals. os/posix/stop_signals.cpp takes SIGTERM and
// SIGINT (which stop the service), SIGHUP (its settings read again) and
// SIGUSR1 (its statistics) through a signalfd; os/win32/stop_signals.cpp
// takes the console's Ctrl+C, Ctrl+Break and closing. (The stop and the
// reload that the Windows service control manager asks for are
// os/win32/service_control.h.)
#ifndef TRQLOGD_OS_STOP_SIGNALS_H_
#define TRQLOGD_OS_STOP_SIGNALS_H_

#include <functional>
#include <string>
#include <thread>

#include "os/poller.h"

namespace trqlogd {
namespace os {

// On Linux the signals come as input of a Poller, so that they are handled
// between two rounds of the loop, never in the middle of a write; on
// Windows the console's events call `on_stop` from a thread of the system.
class StopSignals {
 public:
  struct Received {
    bool stop = false;
    bool statistics = false;
    bool reload = false;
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
  Socket handle_ = kNoSocket;  // the signalfd; on Windows 0 once the handler is set
};

// Starts `body` on a thread of its own that never takes a signal, for a
// thread that starts before StopSignals::Take (the service's own log's
// writer), so that the stop signals reach the thread that takes them. The
// thread begins with every signal blocked (the caller's are blocked while
// it is made, and given back), so that not even a signal that comes before
// its first step can end the process. A plain thread on Windows.
std::thread StartThreadWithoutSignals(std::function<void()> body);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_STOP_SIGNALS_H_
