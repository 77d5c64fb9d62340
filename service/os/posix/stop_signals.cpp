// The stop signals on Linux, through a signalfd that a Poller waits on
// (os/stop_signals.h).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string.h>

#include <utility>

#include "internal.h"
#include "os/stop_signals.h"

namespace trqlogd {
namespace os {

StopSignals::StopSignals() = default;

StopSignals::~StopSignals() {
  if (handle_ != kNoSocket) close(Fd(handle_));
}

bool StopSignals::Take(Poller* poller, void* tag, StopCallback, void*, std::string* error) {
  // SIGHUP asks for the settings to be read again, as daemons take it
  // (systemctl reload): it never ends the service with what it has read
  // and not yet written.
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
    } else if (info.ssi_signo == SIGHUP) {
      received.reload = true;
    } else {
      received.stop = true;
      received.stop_name = "signal " + std::to_string(info.ssi_signo);
    }
  }
  return received;
}

std::thread StartThreadWithoutSignals(std::function<void()> body) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::thread thread(std::move(body));  // begins with the mask of now
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread;
}

}  // namespace os
}  // namespace trqlogd
