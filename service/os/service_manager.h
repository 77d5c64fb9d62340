// What the service tells the system's service manager about itself: that
// it is ready (it listens and is about to serve), that it still runs (the
// watchdog's ping), that it stops, and a line of status. systemd hears it
// through the datagram socket that NOTIFY_SOCKET names, and restarts a
// service whose pings stop (WatchdogSec= in trqlogd.service);
// os/posix/service_manager.cpp implements that. On Windows the service
// control manager hears from the service host (os/win32/service_control.cpp)
// and has no watchdog: os/win32/service_manager.cpp does nothing.
//
// Each call returns what is to be said as a warning, once for every kind of
// failure (the first send that fails, an environment that names a socket
// the service cannot use), and "" otherwise: without a manager, or once a
// failure has been said, nothing is said. A send never blocks. The calls
// are for the main thread (the server's loop and its runner).
#ifndef TRQLOGD_OS_SERVICE_MANAGER_H_
#define TRQLOGD_OS_SERVICE_MANAGER_H_

#include <stdint.h>

#include <string>

namespace trqlogd {
namespace os {

// READY=1 with `status` as the status line.
std::string NotifyReady(const std::string& status);
// STOPPING=1 with `status` as the status line.
std::string NotifyStopping(const std::string& status);
// A new status line.
std::string NotifyStatus(const std::string& status);
// WATCHDOG=1, when one is due at `now_ms` (os::MonotonicMs); a call before
// then sends nothing, so the loop may call it every round.
std::string NotifyWatchdog(int64_t now_ms);
// When the next ping is due (os::MonotonicMs), so that the loop's wait ends
// by then; INT64_MAX when the manager keeps no watchdog on the service.
int64_t WatchdogDueMs();

#if !defined(_WIN32)

// The notification settings of the environment, as sd_notify and
// sd_watchdog_enabled read them.
struct NotifyEnvironment {
  // The socket's address: a path, or an abstract name with a leading '@'
  // (sent with a leading NUL); empty: no manager listens.
  std::string socket;
  // The watchdog's interval from WATCHDOG_USEC; 0: no watchdog.
  int64_t watchdog_us = 0;
  // Why a setting that is there is not used (a malformed WATCHDOG_USEC, a
  // socket name that is no address); empty when all is used.
  std::string warning;
};
// The three variables' values (nullptr where unset) for the process `pid`.
// The watchdog is on where WATCHDOG_USEC is a positive number of
// microseconds and WATCHDOG_PID is unset or names `pid`; another pid means
// the watchdog is a parent's or a child's, and is off without a warning.
NotifyEnvironment ParseNotifyEnvironment(const char* notify_socket, const char* watchdog_usec, const char* watchdog_pid,
                                         long pid);

// The sender behind the calls above, on the settings `env`; Watchdog's
// caller gives the time (os::MonotonicMs) that paces the pings, which go
// out at most every half interval, as the manager asks.
class ManagerNotifier {
 public:
  explicit ManagerNotifier(NotifyEnvironment env);
  ~ManagerNotifier();
  ManagerNotifier(const ManagerNotifier&) = delete;
  ManagerNotifier& operator=(const ManagerNotifier&) = delete;

  // Sends `message` (lines "NAME=value"); what to say, once.
  std::string Send(const std::string& message);
  std::string Watchdog(int64_t now_ms);
  int64_t WatchdogDueMs() const;
  // The environment's warning, the first time only.
  std::string TakeSetupWarning();

 private:
  NotifyEnvironment env_;
  int socket_ = -1;
  bool failure_said_ = false;
  bool setup_said_ = false;
  int64_t next_ping_ms_ = 0;  // 0: the first ping is due at once
};

#endif

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_SERVICE_MANAGER_H_
