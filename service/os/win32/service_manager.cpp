// The service manager's notifications (os/service_manager.h) on Windows:
// none. The service control manager hears how the service runs and stops
// from the service host (os/win32/service_control.cpp), and keeps no
// watchdog; its failure actions restart a service that dies.
#include <limits>

#include "os/service_manager.h"

namespace trqlogd {
namespace os {

std::string NotifyReady(const std::string&) { return ""; }

std::string NotifyStopping(const std::string&) { return ""; }

std::string NotifyStatus(const std::string&) { return ""; }

std::string NotifyWatchdog(int64_t) { return ""; }

int64_t WatchdogDueMs() { return std::numeric_limits<int64_t>::max(); }

}  // namespace os
}  // namespace trqlogd
