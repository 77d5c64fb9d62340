// How trqlogd runs as the system starts it. os/posix/service_host.cpp runs
// it in the foreground, as a service manager (trqlogd.service) or a shell
// starts it; os/win32/service_host.cpp also runs it under the service
// control manager and takes the commands that register and remove it
// (os/win32/service_control.h).
#ifndef TRQLOGD_OS_SERVICE_HOST_H_
#define TRQLOGD_OS_SERVICE_HOST_H_

#include <functional>

namespace trqlogd {

class Server;

namespace os {

// Where the lookup of the service's port reads the services database, for
// the message that says the entry is missing.
const char* ServicesDatabaseName();

// Before the options are parsed: the commands of the program that manage
// the service rather than run the server (on Windows --install,
// --uninstall, ..., see os/win32/service_control.h; none elsewhere). True
// when argv[1] is one: `*exit_code` is then the program's exit code.
bool HandleManagementCommand(int argc, char** argv, int* exit_code);

// True when argv[1] is the flag with which the system's service manager
// starts the program (--service on Windows), which it then takes off the
// command line. Always false where the service manager starts the program
// as a shell would.
bool TakeServiceManagerFlag(int* argc, char** argv);

// Runs the server once it is set up, until it stops; its exit status. In
// the foreground a stop signal (or Ctrl+C) stops it; under the Windows
// service control manager the manager learns RUNNING first, and its stop
// request stops the server.
class ServerRunner {
 public:
  virtual int Run(Server& server) = 0;

 protected:
  ~ServerRunner() = default;
};

// Runs `serve`, which sets up the server and hands it to the runner, as the
// system started the program: under the service manager where
// `under_manager` (a stop it asks for before the server runs keeps the
// server from running), else in the foreground. The exit status.
int RunServer(bool under_manager, const std::function<int(ServerRunner& runner)>& serve);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_SERVICE_HOST_H_
