// trqlogd in the foreground (os/service_host.h): a service manager such as
// systemd starts it as a shell does, and stops it with a signal.
#include <string>

#include "diag.h"
#include "log_service_contract.h"
#include "os/service_host.h"
#include "os/service_manager.h"
#include "server.h"

namespace trqlogd {
namespace os {
namespace {

void WarnIfAny(const std::string& said) {
  if (!said.empty()) Warning("%s", said.c_str());
}

// The service manager (os/service_manager.h) hears that the service is
// ready once it listens and everything it serves with is set up, right
// before it serves, and that it stops when the stop begins.
class ForegroundRunner : public ServerRunner {
 public:
  int Run(Server& server) override {
    WarnIfAny(NotifyReady("serving"));
    bool stopping_said = false;
    return server.Run([&stopping_said](const DrainProgress& progress) {
      if (stopping_said || progress.done) return;
      stopping_said = true;
      WarnIfAny(
          NotifyStopping("stopping: reading what " + std::to_string(progress.open_connections) + " connections sent"));
    });
  }
};

}  // namespace

const char* ServicesDatabaseName() { return TRQ_SERVICES_VARIABLE " or " TRQ_SYSTEM_SERVICES_FILE; }

bool HandleManagementCommand(int, char**, int*) { return false; }

bool TakeServiceManagerFlag(int*, char**) { return false; }

int RunServer(bool, const std::function<int(ServerRunner& runner)>& serve) {
  ForegroundRunner runner;
  return serve(runner);
}

}  // namespace os
}  // namespace trqlogd
