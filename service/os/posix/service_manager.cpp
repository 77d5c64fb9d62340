// The service manager's notification protocol (os/service_manager.h): one
// datagram of "NAME=value" lines to the AF_UNIX socket that NOTIFY_SOCKET
// names, as systemd documents it for sd_notify; nothing is linked for it.
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal.h"
#include "os/service_manager.h"

namespace trqlogd {
namespace os {
namespace {

// A decimal number of one or more digits and nothing else, within `most`.
bool ParseDecimal(const char* text, uint64_t most, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (most - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

std::string Joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

// A status as one field's value: a line feed would start another field.
std::string OneField(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

ManagerNotifier& TheManager() {
  static ManagerNotifier manager(ParseNotifyEnvironment(getenv("NOTIFY_SOCKET"), getenv("WATCHDOG_USEC"),
                                                        getenv("WATCHDOG_PID"), static_cast<long>(getpid())));
  return manager;
}

std::string SendToManager(const std::string& message) {
  ManagerNotifier& m = TheManager();
  std::string setup = m.TakeSetupWarning();
  return Joined(setup, m.Send(message));
}

}  // namespace

NotifyEnvironment ParseNotifyEnvironment(const char* notify_socket, const char* watchdog_usec, const char* watchdog_pid,
                                         long pid) {
  NotifyEnvironment env;
  if (notify_socket != nullptr && *notify_socket != '\0') {
    const std::string name = notify_socket;
    // A path is sent with its terminator, an abstract name without one.
    const size_t room = sizeof(static_cast<struct sockaddr_un*>(nullptr)->sun_path);
    if (name[0] != '/' && name[0] != '@') {
      env.warning =
          "NOTIFY_SOCKET=" + name + " is neither a path nor an abstract name (@...): the service manager is not told";
    } else if (name.size() >= room || name.size() < 2) {
      env.warning = "NOTIFY_SOCKET=" + name + " is no socket address of this system: the service manager is not told";
    } else {
      env.socket = name;
    }
  }
  if (watchdog_usec == nullptr) return env;
  uint64_t usec = 0;
  if (!ParseDecimal(watchdog_usec, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &usec) || usec == 0) {
    env.warning = Joined(env.warning, std::string("WATCHDOG_USEC=") + watchdog_usec +
                                          " is no positive number of microseconds: no watchdog pings are sent");
    return env;
  }
  if (watchdog_pid != nullptr) {
    uint64_t owner = 0;
    if (!ParseDecimal(watchdog_pid, static_cast<uint64_t>(std::numeric_limits<long>::max()), &owner) || owner == 0) {
      env.warning = Joined(
          env.warning, std::string("WATCHDOG_PID=") + watchdog_pid + " is no process id: no watchdog pings are sent");
      return env;
    }
    // The watchdog of another process (a parent's, inherited): not ours.
    if (static_cast<long>(owner) != pid) return env;
  }
  // Pings need somewhere to go.
  if (!env.socket.empty()) env.watchdog_us = static_cast<int64_t>(usec);
  return env;
}

ManagerNotifier::ManagerNotifier(NotifyEnvironment env) : env_(std::move(env)) {}

ManagerNotifier::~ManagerNotifier() {
  if (socket_ >= 0) close(socket_);
}

std::string ManagerNotifier::TakeSetupWarning() {
  if (setup_said_ || env_.warning.empty()) return "";
  setup_said_ = true;
  return env_.warning;
}

std::string ManagerNotifier::Send(const std::string& message) {
  if (env_.socket.empty()) return "";
  std::string failure;
  if (socket_ < 0) {
    // Non-blocking: a manager that does not read costs a dropped message,
    // never a stalled loop.
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) failure = ErrnoText("socket for the service manager's notifications");
  }
  if (socket_ >= 0) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, env_.socket.data(), env_.socket.size());
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + env_.socket.size());
    if (env_.socket[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;  // the path's terminator
    }
    const ssize_t sent = sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<struct sockaddr*>(&address), length);
    if (sent == static_cast<ssize_t>(message.size())) return "";
    failure = sent < 0 ? ErrnoText(("notifying the service manager at " + env_.socket).c_str())
                       : "notifying the service manager at " + env_.socket + ": the message was cut";
  }
  if (failure_said_) return "";
  failure_said_ = true;
  return failure + " (said once; the manager may miss what follows)";
}

std::string ManagerNotifier::Watchdog(int64_t now_ms) {
  if (env_.watchdog_us == 0 || now_ms < next_ping_ms_) return "";
  // At half the interval, as the manager asks; a millisecond at least.
  next_ping_ms_ = now_ms + std::max<int64_t>(1, env_.watchdog_us / 2000);
  return Send("WATCHDOG=1");
}

int64_t ManagerNotifier::WatchdogDueMs() const {
  return env_.watchdog_us == 0 ? std::numeric_limits<int64_t>::max() : next_ping_ms_;
}

std::string NotifyReady(const std::string& status) { return SendToManager("READY=1\nSTATUS=" + OneField(status)); }

std::string NotifyStopping(const std::string& status) {
  return SendToManager("STOPPING=1\nSTATUS=" + OneField(status));
}

std::string NotifyStatus(const std::string& status) { return SendToManager("STATUS=" + OneField(status)); }

std::string NotifyWatchdog(int64_t now_ms) {
  ManagerNotifier& m = TheManager();
  std::string setup = m.TakeSetupWarning();
  return Joined(setup, m.Watchdog(now_ms));
}

int64_t WatchdogDueMs() { return TheManager().WatchdogDueMs(); }

}  // namespace os
}  // namespace trqlogd
