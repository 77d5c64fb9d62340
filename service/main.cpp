// trqlogd: the log service. Receives the log records that the library's
// writers send over loopback TCP and writes the log files that its reader
// reads. See --help, man/trqlogd.8 and docs/log-service.md.

#include <stdio.h>

#include <string>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "common/installed_service.h"
#include "diag.h"
#include "forward/forwarder.h"
#include "log_directory.h"
#include "log_files.h"
#include "log_service_contract.h"
#include "os/clock.h"
#include "os/descriptor_limit.h"
#include "os/event_log.h"
#include "os/net.h"
#include "os/os.h"
#include "os/service_host.h"
#include "os/store_tools.h"
#include "server.h"
#include "service_log.h"
#include "settings.h"
#include "settings_reload.h"
#include "stats.h"
#include "stats_file.h"

namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;

// --stats: the running service's statistics from its state directory: the
// one the options name, else the installed service's, else the default.
// Which one, when the options name none, goes to standard error, so that
// standard output keeps its form.
int PrintStats(const trqlogd::Settings& settings) {
  std::string dir = trqlogd::ForwardConfigOf(settings.forwarding).state_dir;
  if (settings.config_file.empty() && settings.forwarding.state_dir.empty()) {
    const trq_tools::InstalledStateDir installed = trq_tools::FindInstalledStateDir(trq_tools::PathEncoding::kAnsi);
    if (installed.dir.empty()) {
      fprintf(stderr, "trqlogd: statistics of the state directory %s (no installed service found)\n", dir.c_str());
    } else {
      dir = installed.dir;
      fprintf(stderr, "trqlogd: statistics of the installed service (its state directory %s, %s)\n", dir.c_str(),
              installed.origin.c_str());
    }
  }
  const trqlogd::StatsReport report = trqlogd::ReadStatsReport(dir, trqlogd::os::WallMs());
  fputs(report.out.c_str(), stdout);
  if (!report.err.empty()) fprintf(stderr, "trqlogd: %s\n", report.err.c_str());
  return trqlogd::StatsExitStatus(report.verdict);
}

// Under the service manager, why the Event Log could not be opened: said
// again once the own log is open, the one place that keeps it then.
std::string g_event_log_failure;

// Under the service manager, the last diagnostic of a run: what the Event
// Log took, which the own log shows (Wine, for one, keeps no events to
// look at).
void ReportEventLogTally(bool under_manager) {
  if (!under_manager) return;
  const trqlogd::EventLogCounts events = trqlogd::EventLogTally();
  trqlogd::Info("the Event Log took %llu messages and refused %llu", static_cast<unsigned long long>(events.reported),
                static_cast<unsigned long long>(events.refused));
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
int Serve(int argc, char** argv, trqlogd::Settings& settings, trqlogd::os::ServerRunner& runner,
          bool under_manager) {
  using trqlogd::Event;
  // The service's own log from here on (a process that the service manager
  // refused has made no directory): the state directory is known.
  trqlogd::ServiceLog service_log(trqlogd::ServiceLogDir(trqlogd::ForwardConfigOf(settings.forwarding).state_dir));
  service_log.Start();
  trqlogd::SetServiceLogSink(&service_log);
  struct SinkUnset {
    ~SinkUnset() { trqlogd::SetServiceLogSink(nullptr); }
  } sink_unset;  // before service_log goes
  if (!g_event_log_failure.empty()) trqlogd::Warning("%s", g_event_log_failure.c_str());
  trqlogd::Info("product %s (%s)", settings.product.c_str(), settings.product_origin.c_str());
  std::string error;
  // The services database is read through the socket library on Windows.
  if (!trqlogd::os::StartNetwork(&error)) {
    trqlogd::Error(Event::kStartFailure, "%s", error.c_str());
    return 1;
  }
  // The port exactly as the library computes it.
  uint16_t service_port = trq::log_service::LookupEntry();
  if (service_port == 0) {
    trqlogd::Error(Event::kStartFailure, "the service %s/%s is not in the services database (%s)", kServiceName,
                   kProtocol, trqlogd::os::ServicesDatabaseName());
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
  trqlogd::Info(Event::kStarted,
                "listening on 127.0.0.1:%u (%s %u/%s with its two bytes exchanged); product %s; fallback directory %s",
                trq::log_service::HostOrder(network_port), kServiceName, trq::log_service::HostOrder(service_port),
                kProtocol, settings.product.c_str(), settings.fallback_dir.c_str());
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
    stats.publish = [&stats_file](const trqlogd::StatsCounts& counts, bool asked) { stats_file.Update(counts, asked); };
  } else {
    trqlogd::Warning("no statistics file (trqlogd --stats finds none): state directory: %s", error.c_str());
  }
  const int status = runner.Run(server);
  forwarder.Stop();
  // Run has returned: nothing counts any more.
  stats_file.Stopped(stats);
  ReportEventLogTally(under_manager);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows --install, --uninstall and the services entry; --service: run
  // under the service control manager (os/service_host.h).
  int management_exit = 0;
  if (trqlogd::os::HandleManagementCommand(argc, argv, &management_exit)) return management_exit;
  const bool under_manager = trqlogd::os::TakeServiceManagerFlag(&argc, argv);
  trqlogd::DetectJournal();
  // Under the service control manager standard error goes nowhere: the
  // Event Log has the diagnostics from the start (a console run keeps
  // standard error and the own log).
  if (under_manager) {
    std::string why;
    if (trqlogd::os::OpenEventSource(&why)) {
      trqlogd::SetEventLogUsed(true);
    } else {
      g_event_log_failure = why + "; diagnostics go to standard error and the service's own log only";
      trqlogd::Warning("%s", g_event_log_failure.c_str());
    }
  }
  trqlogd::Settings settings;
  std::string error;
  switch (trqlogd::ParseSettings(argc, argv, &settings, &error)) {
    case trqlogd::ParseResult::kHelp: fputs(trqlogd::HelpText(), stdout); return 0;
    case trqlogd::ParseResult::kError:
      trq_tools::PrintCommandLineError("trqlogd", error);
      if (under_manager) trqlogd::Error(trqlogd::Event::kStartFailure, "the service's options: %s", error.c_str());
      return 2;
    case trqlogd::ParseResult::kStats: return PrintStats(settings);
    case trqlogd::ParseResult::kRun: break;
  }
  const int status = trqlogd::os::RunServer(
      under_manager,
      [argc, argv, &settings, under_manager](trqlogd::os::ServerRunner& runner) {
        return Serve(argc, argv, settings, runner, under_manager);
      });
  trqlogd::SetEventLogUsed(false);
  trqlogd::os::CloseEventSource();
  return status;
}
