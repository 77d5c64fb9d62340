// trqlogd: the log service. Receives the log records that the library's
// writers send over loopback TCP and writes the log files that its reader
// reads. See --help and the README.
#ifdef _WIN32
#  include <winsock2.h>
#else
#  include <arpa/inet.h>
#  include <dirent.h>
#  include <sys/resource.h>
#endif
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "diag.h"
#include "event_loop.h"
#include "forward/forwarder.h"
#include "forward/fwd_os.h"
#include "log_directory.h"
#include "log_files.h"
#include "log_service_contract.h"
#include "os/os.h"
#include "os/store_tools.h"
#include "server.h"
#include "settings.h"
#include "stats.h"
#include "stats_file.h"
#ifdef _WIN32
#  include "win32_service.h"
#endif

namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;
#ifdef _WIN32
constexpr char kServicesDatabase[] = "%SystemRoot%\\System32" TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY;
#else
constexpr char kServicesDatabase[] = TRQ_SERVICES_VARIABLE " or " TRQ_SYSTEM_SERVICES_FILE;
#endif

#ifdef _WIN32

// Windows has no descriptor limit to share: log files and sockets alike are
// handles of the system, bounded by memory alone, and neither takes from
// the other. So each has a bound of its own: the log files
// --max-open-files (kDefaultOpenFiles, as on Linux where the limit leaves
// room for it), the connections --max-connections (kDefaultConnections:
// each worker's WSAPoll takes its whole set every round, so the set is kept
// bounded).
constexpr uint64_t kDefaultConnections = 4096;

void RaiseDescriptorLimit() {}

bool PlanDescriptors(trqlogd::Settings* settings) {
  if (settings->max_open_files == 0) settings->max_open_files = trqlogd::kDefaultOpenFiles;
  if (settings->max_connections == 0) settings->max_connections = kDefaultConnections;
  trqlogd::Info("up to %u log files open, up to %llu connections", settings->max_open_files,
                static_cast<unsigned long long>(settings->max_connections));
  return true;
}

#else

// Hundreds of clients need hundreds of descriptors.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The descriptors open now, from /proc/self/fd (without the one that lists
// it); `estimate` where that cannot be read.
uint64_t OpenDescriptors(uint64_t estimate) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return estimate;
  uint64_t n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n > 0 ? n - 1 : estimate;
}

// Shares the descriptor limit between the log files and the connections,
// once the service holds its own descriptors (listener, signals, workers).
bool PlanDescriptors(trqlogd::Settings* settings) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    trqlogd::Error("getrlimit: %s", strerror(errno));
    return false;
  }
  uint64_t in_use = OpenDescriptors(6 + 2 * uint64_t{settings->threads});
  trqlogd::DescriptorPlan plan;
  std::string error;
  if (!trqlogd::PlanDescriptors(limit.rlim_cur, in_use, *settings, &plan, &error)) {
    trqlogd::Error("%s", error.c_str());
    return false;
  }
  if (!plan.note.empty()) trqlogd::Warning("%s", plan.note.c_str());
  settings->max_open_files = plan.open_files;
  settings->max_connections = plan.connections;
  trqlogd::Info("descriptor limit %llu: %llu in use, up to %u log files open, up to %llu connections",
                static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(in_use),
                plan.open_files, static_cast<unsigned long long>(plan.connections));
  return true;
}

#endif

// --stats: the running service's statistics from its state directory.
int PrintStats(const trqlogd::Settings& settings) {
  const std::string dir = trqlogd::ForwardConfigOf(settings.forwarding).state_dir;
  const trqlogd::StatsReport report = trqlogd::ReadStatsReport(dir, trqlogd::forward::fos::WallMs());
  fputs(report.out.c_str(), stdout);
  if (!report.err.empty()) fprintf(stderr, "trqlogd: %s\n", report.err.c_str());
  return trqlogd::StatsExitStatus(report.verdict);
}

#ifdef _WIN32
// The state directory that a service started with `arguments` uses, as it
// reads them itself (options file included); empty where they do not parse
// or name none: the default would be this user's, not the service's.
std::string StateDirOf(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.insert(words.begin(), "trqlogd");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  trqlogd::Settings settings;
  std::string error;
  if (trqlogd::ParseSettings(static_cast<int>(words.size()), argv.data(), &settings, &error) !=
      trqlogd::ParseResult::kRun)
    return {};
  return settings.forwarding.state_dir;
}

// The stop that the service control manager asks for. It may come while
// the server is still being set up, or after it ran: it is kept, and a
// server that has not run yet then does not run.
class StopGate {
 public:
  // From now on a stop goes to `server`; false where one was asked already.
  bool Attach(trqlogd::Server* server) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    server_ = server;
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

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  trqlogd::Server* server_ = nullptr;
};
#else
class StopGate;
#endif

// Sets up the files, the forwarder and the listener and runs the server
// until it stops; returns the exit status. `gate`: run under the service
// control manager, which stops it through the gate (null: in the console,
// stopped by a signal or Ctrl+C).
int Serve(trqlogd::Settings& settings, StopGate* gate) {
  std::string error;
  // The services database is read through the socket library on Windows.
  if (!trqlogd::loop::StartNetwork(&error)) {
    trqlogd::Error("%s", error.c_str());
    return 1;
  }
  // The port exactly as the library computes it.
  uint16_t service_port = trq::log_service::LookupEntry();
  if (service_port == 0) {
    trqlogd::Error("the service %s/%s is not in the services database (%s)", kServiceName, kProtocol,
                   kServicesDatabase);
    return 1;
  }
  uint16_t network_port = trq::log_service::PortOfEntry(service_port);

  RaiseDescriptorLimit();
  trqlogd::Stats stats;
  std::string product = settings.product;
  trqlogd::LogFiles files(settings, stats, [product](const std::string& log, std::string* dir, std::string* why) {
    return trqlogd::ResolveLogDir(product, log, dir, why);
  });
  trqlogd::forward::ForwardConfig forward_config = trqlogd::ForwardConfigOf(settings.forwarding);
  const std::string fallback_dir = settings.fallback_dir;
  forward_config.writes_log_to = [product, fallback_dir](const std::string& log, const std::string& dir) {
    return trqlogd::IsLogDirOf(product, fallback_dir, log, dir);
  };
  trqlogd::forward::Forwarder forwarder(std::move(forward_config));
  files.SetObserver(&forwarder);
  stats.more = [&forwarder] { return forwarder.StatusLine(); };
  trqlogd::Server server(settings, files, stats);
  if (!server.Listen(network_port)) return 1;
  // The files and the server read these two settings from here on; nothing
  // is accepted, so no file opened, before Run.
  if (!PlanDescriptors(&settings)) return 1;
  trqlogd::Info("listening on 127.0.0.1:%u (%s %u/%s with its two bytes exchanged); product %s; fallback directory %s",
                ntohs(network_port), kServiceName, ntohs(service_port), kProtocol, settings.product.c_str(),
                settings.fallback_dir.c_str());
  // The forwarder starts before the first line is taken and stops once the
  // server has drained, in the console and under the service control manager.
  if (!forwarder.Start(&error)) {
    // The lines are stored whatever the state directory holds: only the
    // forwarding waits for a start with a usable one.
    trqlogd::Error("%s; lines are stored but not forwarded until trqlogd is started again", error.c_str());
  }
  trqlogd::StatsFileWriter stats_file(
      trqlogd::ForwardConfigOf(settings.forwarding).state_dir, [&forwarder] { return forwarder.Status(); },
      trqlogd::forward::fos::WallMs);
  if (stats_file.Open(&error)) {
    stats.publish = [&stats_file](const std::string& counters, bool asked) { stats_file.Update(counters, asked); };
  } else {
    trqlogd::Warning("no statistics file (trqlogd --stats finds none): state directory: %s", error.c_str());
  }
  int status = 0;
#ifdef _WIN32
  if (gate != nullptr) {
    // Listening, and every file the service keeps open: the manager's
    // RUNNING means that writers are taken.
    trqlogd::winsvc::ReportRunning();
    if (gate->Attach(&server)) {
      status = server.Run([](const trqlogd::DrainProgress&) { trqlogd::winsvc::ReportStopProgress(); });
      gate->Detach();
    }
  } else {
    status = server.Run();
  }
#else
  (void)gate;
  status = server.Run();
#endif
  forwarder.Stop();
  // Run has returned: nothing counts any more.
  stats_file.Stopped(stats.Counters());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // --install, --uninstall and the services entry; --service: run under
  // the service control manager (win32_service.h).
  int management_exit = 0;
  if (trqlogd::winsvc::RunManagementCommand(argc, argv, StateDirOf, &management_exit)) return management_exit;
  const bool as_service = trqlogd::winsvc::TakeServiceFlag(&argc, argv);
#endif
  trqlogd::Settings settings;
  std::string error;
  switch (trqlogd::ParseSettings(argc, argv, &settings, &error)) {
    case trqlogd::ParseResult::kHelp: fputs(trqlogd::HelpText(), stdout); return 0;
    case trqlogd::ParseResult::kError: trq_tools::PrintCommandLineError("trqlogd", error); return 2;
    case trqlogd::ParseResult::kStats: return PrintStats(settings);
    case trqlogd::ParseResult::kRun: break;
  }
  trqlogd::Info("product %s (%s)", settings.product.c_str(), settings.product_origin.c_str());
#ifdef _WIN32
  if (as_service) {
    // The manager's connection first: a process that it did not start
    // learns so here, before it listens or touches a file.
    StopGate gate;
    trqlogd::winsvc::ServiceBody body;
    body.run = [&settings, &gate] { return Serve(settings, &gate); };
    body.request_stop = [&gate] { gate.Stop(); };
    body.reports_running = true;
    std::string why;
    const int code = trqlogd::winsvc::RunAsService(trqlogd::winsvc::kServiceName, body, &why);
    if (code < 0) trqlogd::Error("%s", why.c_str());
    return code < 0 ? 1 : code;
  }
#endif
  return Serve(settings, nullptr);
}
