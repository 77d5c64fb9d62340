// trqlogd in the foreground (os/service_host.h): a service manager such as
// systemd starts it as a shell does, and stops it with a signal.
#include "log_service_contract.h"
#include "os/service_host.h"
#include "server.h"

namespace trqlogd {
namespace os {
namespace {

class ForegroundRunner : public ServerRunner {
 public:
  int Run(Server& server) override { return server.Run(); }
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
