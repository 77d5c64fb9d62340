// trqlogd as a Windows service: registering it with the service control
// manager, removing it, and running under the manager. A concept that only
// Windows has, so it has no POSIX side: os/win32/service_control.cpp
// implements it, and os/win32/service_host.cpp is its one user in trqlogd
// (a test's service program is the other). This header keeps <windows.h> to
// itself.
//
// The service mode knows nothing of the server: it takes the function that
// runs the server until it stops, and the thread-safe request that makes it
// stop. A stop or shutdown from the manager asks for the stop and reports
// STOP_PENDING, its check point raised on every progress the drain reports
// and at least once a second, until the function returns; then STOPPED with
// the function's exit code. While RUNNING, the parameter change (where the
// body takes it) asks for the settings to be read again.
//
// The account: NT AUTHORITY\LocalService, the built-in account with the
// least rights (no rights of an administrator, anonymous on the network,
// which trqlogd never uses: it listens on 127.0.0.1 only). It reads
// HKLM\Software as every account does; to write the log directories it
// needs modify rights on TOP (the installer's road is in docs/windows.md). The
// service gets its own service SID (SERVICE_SID_TYPE_UNRESTRICTED), so those
// rights can be granted to NT SERVICE\trqlogd alone rather than to every
// service that runs as LocalService.
#ifndef TRQLOGD_OS_WIN32_SERVICE_CONTROL_H_
#define TRQLOGD_OS_WIN32_SERVICE_CONTROL_H_

#include <functional>
#include <string>
#include <vector>

namespace trqlogd {
namespace os {

// The name the service control manager knows the log service by.
constexpr wchar_t kServiceName[] = L"trqlogd";

struct ServiceDefinition {
  std::wstring name = kServiceName;
  std::wstring display_name;
  std::wstring description;
  // The program and the arguments the manager starts it with (the program's
  // path is quoted here).
  std::wstring program;
  std::wstring arguments;
  // Empty: NT AUTHORITY\LocalService.
  std::wstring account;
};

// What the service mode runs.
struct ServiceBody {
  // Runs until stopped; returns the process's exit code (0: a clean stop).
  std::function<int()> run;
  // Asks `run` to stop; called from the manager's control thread, while
  // `run` runs (or before it starts, which must make it return at once).
  std::function<void()> request_stop;
  // Asks `run` to read its settings again (the manager's parameter-change
  // control, `sc control NAME paramchange`); called from the manager's
  // control thread, it must not block. Empty: the control is not accepted.
  std::function<void()> request_reload;
  // True when `run` calls ReportRunning once its setup is done (it
  // listens): until then the manager sees START_PENDING, and a `run` that
  // fails its setup goes from there to STOPPED. False: RUNNING at once.
  bool reports_running = false;
};

// Reports RUNNING to the manager, after START_PENDING (see
// ServiceBody::reports_running). Safe from any thread, and a no-op
// outside a start.
void ReportRunning();

// Raises the check point of the STOP_PENDING status now: the drain's
// progress callback calls it. Safe from any thread, and a no-op outside a
// stop.
void ReportStopProgress();

// The outcome of a command: empty on success, else what went wrong, for
// the user.
using Outcome = std::string;

// Registers the service: automatic start, its own process, the account and
// description above, restarted when it fails (RestartServiceOnFailure).
// Fails clearly where it is registered already.
Outcome Install(const ServiceDefinition& definition);

// Gives the registered service its own SID (as Install does), for an
// installer whose service table cannot.
Outcome GiveServiceItsOwnSid(const std::wstring& name);

// Sets the failure actions of the registered service as Install does (the
// manager restarts it 5 s after a failure, for three failures a day; an
// exit code other than 0 counts as one), for an installer whose tables
// cannot.
Outcome RestartServiceOnFailure(const std::wstring& name);

// Stops the service where it runs (waiting for it to stop, at most
// `stop_wait_ms`) and removes it. Fails clearly where it is not registered.
// `arguments`, where given, gets the arguments it was registered to start
// with (after the program and --service).
Outcome Uninstall(const std::wstring& name, unsigned stop_wait_ms = 30000,
                  std::vector<std::string>* arguments = nullptr);

// Runs the process as the service `name` under the manager: returns once it
// stopped, with `body.run`'s exit code. Returns -1 with `*error` set where
// the process was not started by the manager.
int RunAsService(const std::wstring& name, const ServiceBody& body, Outcome* error);

// The commands of trqlogd.exe that manage the service rather than run the
// server, with what follows each on the command line:
//   --install [OPTION...]    registers the program and the event source of
//                            its diagnostics; the manager starts it with
//                            --service and the OPTIONs
//   --uninstall              stops and removes it and its event source, then
//                            the files it wrote in its state directory (the
//                            statistics, the positions, its own log) and,
//                            where they are the defaults of --install, its
//                            directories that are then empty; never an
//                            application's log file
//   --own-sid                gives the registered service its own SID
//   --set-recovery           sets its failure actions (the restarts)
//   --add-services-entry [FILE], --remove-services-entry [FILE]
//                            the services file's entry (the installer runs these)
//   --remove-statistics DIR  the files trqlogd wrote in the state directory
//                            DIR, and DIR where it is empty then (the MSI's
//                            uninstall)
// True when argv[1] is one of them: `*exit_code` is then the program's exit
// code (0 done, 1 failed, said on standard error). `state_dir_of` gives the
// state directory that the service's registered arguments make it use
// (empty: unknown), for --uninstall.
using StateDirOf = std::string (*)(const std::vector<std::string>& arguments);
bool RunManagementCommand(int argc, char** argv, StateDirOf state_dir_of, int* exit_code);

// True when argv[1] is --service, which it then takes off the command line.
bool TakeServiceFlag(int* argc, char** argv);

// The full path of the running program.
std::wstring ProgramPath();

// Adds the log service's entry to the system's services file where it lacks
// one, or removes the entry that an earlier add made (services_file_edit.h).
// `path` empty: %SystemRoot%\system32\drivers\etc\services. `*said` tells
// what was done.
Outcome AddServicesFileEntry(const std::wstring& path, std::string* said);
Outcome RemoveServicesFileEntry(const std::wstring& path, std::string* said);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_WIN32_SERVICE_CONTROL_H_
