// trqlogd: the log service. Receives the log records that the library's
// writers send over loopback TCP and writes the log files that its reader
// reads. See --help, man/trqlogd.8 and docs/log-service.md.

#include <stdio.h>

#include <string>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "diag.h"
#include "forward/forwarder.h"
#include "log_directory.h"
#include "log_files.h"
#include "log_service_contract.h"
#include "os/clock.h"
#include "os/descriptor_limit.h"
#include "os/net.h"
#include "os/os.h"
#include "os/service_host.h"
#include "os/store_tools.h"
#include "server.h"
#include "settings.h"
#include "settings_reload.h"
#include "stats.h"
#include "stats_file.h"

namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;

// --stats: the running service's statistics from its state directory.
int PrintStats(const trqlogd::Settings& settings) {
  const std::string dir = trqlogd::ForwardConfigOf(settings.forwarding).state_dir;
  const trqlogd::StatsReport report = trqlogd::ReadStatsReport(dir, trqlogd::os::WallMs());
  fputs(report.out.c_str(), stdout);
  if (!report.err.empty()) fprintf(stderr, "trqlogd: %s\n", report.err.c_str());
  return trqlogd::StatsExitStatus(report.verdict);
}

// The forwarder's configuration from the settings: only the directories
// of the service's own configuration are a log's.
trqlogd::forward::ForwardConfig ForwardConfigFor(const trqlogd::Settings& settings) {
  trqlogd::forward::ForwardConfig config = trqlogd::ForwardConfigOf(settings.forwarding);
  const std::string product = settings.product, fallback_dir = settings.fallback_dir;
  config.writes_log_to = [product, fallback_dir](const std::string& log, const std::string& dir) {
    return trqlogd::IsLogDirOf(product, fallback_dir, log, dir);
  };
  return config;
}

// A reload (SIGHUP, the service manager's parameter change): the settings
// read again from the same command line as at the start, the
// configuration file with them, all or nothing. The forwarder takes its
// part here; the server applies the rest.
bool ReadSettingsAgain(int argc, char** argv, const trqlogd::Settings& running, trqlogd::forward::Forwarder& forwarder,
                       trqlogd::Settings* next, std::string* report) {
  const std::string source =
      running.config_file.empty() ? "the command line (no --config)" : trqlogd::OneLine(running.config_file, 512);
  trqlogd::Settings fresh;
  std::string error;
  if (trqlogd::ParseSettings(argc, argv, &fresh, &error) != trqlogd::ParseResult::kRun) {
    trqlogd::Error("reload refused, the settings stay as they were: %s", trqlogd::OneLine(error, 1024).c_str());
    return false;
  }
  trqlogd::ReloadPlan plan = trqlogd::PlanReload(running, fresh);
  if (!trqlogd::os::BoundReloadedSettings(running, &plan.next)) {
    trqlogd::Error("reload refused, the settings stay as they were");
    return false;
  }
  for (const std::string& r : plan.need_restart) {
    trqlogd::Warning("reload: %s needs a restart; the running value stays", r.c_str());
  }
  forwarder.Reconfigure(ForwardConfigFor(plan.next));
  *report = "reloaded " + source + ": " + trqlogd::DescribeChanges(plan.changes);
  *next = plan.next;
  return true;
}

// Sets up the files, the forwarder and the listener and has `runner` run
// the server until it stops; returns the exit status.
int Serve(int argc, char** argv, trqlogd::Settings& settings, trqlogd::os::ServerRunner& runner) {
  std::string error;
  // The services database is read through the socket library on Windows.
  if (!trqlogd::os::StartNetwork(&error)) {
    trqlogd::Error("%s", error.c_str());
    return 1;
  }
  // The port exactly as the library computes it.
  uint16_t service_port = trq::log_service::LookupEntry();
  if (service_port == 0) {
    trqlogd::Error("the service %s/%s is not in the services database (%s)", kServiceName, kProtocol,
                   trqlogd::os::ServicesDatabaseName());
    return 1;
  }
  uint16_t network_port = trq::log_service::PortOfEntry(service_port);

  trqlogd::os::RaiseDescriptorLimit();
  trqlogd::Stats stats;
  std::string product = settings.product;
  trqlogd::LogFiles files(settings, stats, [product](const std::string& log, std::string* dir, std::string* why) {
    return trqlogd::ResolveLogDir(product, log, dir, why);
  });
  trqlogd::forward::Forwarder forwarder(ForwardConfigFor(settings));
  files.SetObserver(&forwarder);
  stats.more = [&forwarder] { return forwarder.StatusLine(); };
  trqlogd::Server server(settings, files, stats);
  server.SetSettingsReader(
      [argc, argv, &forwarder](const trqlogd::Settings& running, trqlogd::Settings* next, std::string* report) {
        return ReadSettingsAgain(argc, argv, running, forwarder, next, report);
      });
  if (!server.Listen(network_port)) return 1;
  // The files and the server read these two settings from here on; nothing
  // is accepted, so no file opened, before Run.
  if (!trqlogd::os::BoundOpenFilesAndConnections(&settings)) return 1;
  trqlogd::Info("listening on 127.0.0.1:%u (%s %u/%s with its two bytes exchanged); product %s; fallback directory %s",
                trq::log_service::HostOrder(network_port), kServiceName, trq::log_service::HostOrder(service_port), kProtocol, settings.product.c_str(),
                settings.fallback_dir.c_str());
  // The forwarder starts before the first line is taken and stops once the
  // server has drained, in the console and under the service control manager.
  if (!forwarder.Start(&error)) {
    // The lines are stored whatever the state directory holds: only the
    // forwarding waits for a start with a usable one.
    trqlogd::Error("%s; lines are stored but not forwarded until trqlogd is started or reloaded again",
                   error.c_str());
  }
  trqlogd::StatsFileWriter stats_file(
      trqlogd::ForwardConfigOf(settings.forwarding).state_dir, [&forwarder] { return forwarder.Status(); },
      trqlogd::os::WallMs);
  if (stats_file.Open(&error)) {
    stats.publish = [&stats_file](const std::string& counters, bool asked) { stats_file.Update(counters, asked); };
  } else {
    trqlogd::Warning("no statistics file (trqlogd --stats finds none): state directory: %s", error.c_str());
  }
  const int status = runner.Run(server);
  forwarder.Stop();
  // Run has returned: nothing counts any more.
  stats_file.Stopped(stats.Counters());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows --install, --uninstall and the services entry; --service: run
  // under the service control manager (os/service_host.h).
  int management_exit = 0;
  if (trqlogd::os::HandleManagementCommand(argc, argv, &management_exit)) return management_exit;
  const bool under_manager = trqlogd::os::TakeServiceManagerFlag(&argc, argv);
  trqlogd::Settings settings;
  std::string error;
  switch (trqlogd::ParseSettings(argc, argv, &settings, &error)) {
    case trqlogd::ParseResult::kHelp: fputs(trqlogd::HelpText(), stdout); return 0;
    case trqlogd::ParseResult::kError: trq_tools::PrintCommandLineError("trqlogd", error); return 2;
    case trqlogd::ParseResult::kStats: return PrintStats(settings);
    case trqlogd::ParseResult::kRun: break;
  }
  trqlogd::Info("product %s (%s)", settings.product.c_str(), settings.product_origin.c_str());
  return trqlogd::os::RunServer(under_manager,
                                [argc, argv, &settings](trqlogd::os::ServerRunner& runner) {
                                  return Serve(argc, argv, settings, runner);
                                });
}
