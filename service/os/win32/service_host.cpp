// trqlogd on Windows (os/service_host.h): in a console, or as a service of
// the service control manager (os/win32/service_control.h), whose commands
// (--install, --uninstall, ...) it takes as well.
#include <mutex>
#include <string>
#include <vector>

#include "diag.h"
#include "log_service_contract.h"
#include "os/service_host.h"
#include "server.h"
#include "service_control.h"
#include "settings.h"

namespace trqlogd {
namespace os {
namespace {

// The state directory that a service started with `arguments` uses, as it
// reads them itself (options file included); empty where they do not parse
// or name none: the default would be this user's, not the service's.
std::string RegisteredStateDir(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.insert(words.begin(), "trqlogd");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  Settings settings;
  std::string error;
  if (ParseSettings(static_cast<int>(words.size()), argv.data(), &settings, &error) != ParseResult::kRun) return {};
  return settings.forwarding.state_dir;
}

// The stop that the service control manager asks for. It may come while
// the server is still being set up, or after it ran: it is kept, and a
// server that has not run yet then does not run.
class StopGate {
 public:
  // From now on a stop goes to `server`; false where one was asked already.
  bool Attach(Server* server) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    server_ = server;
    if (reload_asked_) server_->RequestReload();
    reload_asked_ = false;
    return true;
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = nullptr;
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (server_ != nullptr) server_->RequestStop();
  }
  // The parameter change: the attached server reads its settings again;
  // one asked for before the server is attached waits for it.
  void Reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (server_ != nullptr) {
      server_->RequestReload();
    } else {
      reload_asked_ = true;
    }
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  // A reload asked for before the server was attached: the settings it
  // started with may have been read before the change.
  bool reload_asked_ = false;
  Server* server_ = nullptr;
};

class ConsoleRunner : public ServerRunner {
 public:
  int Run(Server& server) override { return server.Run(); }
};

// Under the manager: stopped through the gate, its drain reported as
// progress of the stop.
class ManagedRunner : public ServerRunner {
 public:
  explicit ManagedRunner(StopGate& gate) : gate_(gate) {}
  int Run(Server& server) override {
    // Listening, and every file the service keeps open: the manager's
    // RUNNING means that writers are taken.
    ReportRunning();
    if (!gate_.Attach(&server)) return 0;
    const int status = server.Run([](const DrainProgress&) { ReportStopProgress(); });
    gate_.Detach();
    return status;
  }

 private:
  StopGate& gate_;
};

}  // namespace

const char* ServicesDatabaseName() { return "%SystemRoot%\\System32" TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY; }

bool HandleManagementCommand(int argc, char** argv, int* exit_code) {
  return RunManagementCommand(argc, argv, RegisteredStateDir, exit_code);
}

bool TakeServiceManagerFlag(int* argc, char** argv) { return TakeServiceFlag(argc, argv); }

int RunServer(bool under_manager, const std::function<int(ServerRunner& runner)>& serve) {
  if (!under_manager) {
    ConsoleRunner runner;
    return serve(runner);
  }
  // The manager's connection first: a process that it did not start
  // learns so here, before it listens or touches a file.
  StopGate gate;
  ManagedRunner runner(gate);
  ServiceBody body;
  body.run = [&serve, &runner] { return serve(runner); };
  body.request_stop = [&gate] { gate.Stop(); };
  body.request_reload = [&gate] { gate.Reload(); };
  body.reports_running = true;
  std::string why;
  const int code = RunAsService(kServiceName, body, &why);
  if (code < 0) Error("%s", why.c_str());
  return code < 0 ? 1 : code;
}

}  // namespace os
}  // namespace trqlogd
