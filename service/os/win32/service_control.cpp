#include "service_control.h"

#include <stdio.h>

#include "internal.h"
#include "os/clock.h"
// After windows.h: CommandLineToArgvW.
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "log_file_name.h"
#include "log_service_contract.h"
#include "os/event_log.h"
#include "service_log.h"
#include "services_file_edit.h"
#include "stats.h"

namespace trqlogd {
namespace os {
namespace {

constexpr wchar_t kLocalService[] = L"NT AUTHORITY\\LocalService";
// Each check point promises the next within this time; the drain raises it
// at least once a second.
constexpr DWORD kStopWaitHintMs = 10000;
constexpr auto kStopTick = std::chrono::seconds(1);
// The ticks alone keep the stop alive this long; after it only the drain's
// own progress does, so a drain that hangs shows as hung to the manager.
constexpr auto kStopTicksFor = std::chrono::seconds(60);

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
};

std::string ManagerFailure(DWORD code) {
  if (code == ERROR_ACCESS_DENIED) return "the service control manager refused access: run this as an administrator";
  return ErrorText("cannot open the service control manager", code);
}

// The one service this process runs, for the manager's callbacks.
struct RunningService {
  std::wstring name;
  ServiceBody body;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mutex;  // guards the following and every SetServiceStatus
  std::condition_variable changed;
  SERVICE_STATUS status = {};
  bool stopping = false;
  bool ended = false;
  bool progress = false;  // the drain reported progress since the last report
  int exit_code = 0;
};
RunningService* g_service = nullptr;

void SetStateLocked(RunningService& s, DWORD state) {
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (s.body.request_reload) accepted |= SERVICE_ACCEPT_PARAMCHANGE;
  s.status.dwControlsAccepted = state == SERVICE_RUNNING ? accepted : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWaitHint = pending ? kStopWaitHintMs : 0;
  SetServiceStatus(s.status_handle, &s.status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  RunningService& s = *g_service;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping || s.ended) return NO_ERROR;
        s.stopping = true;
        s.status.dwCheckPoint = 0;
        SetStateLocked(s, SERVICE_STOP_PENDING);
      }
      s.changed.notify_all();
      s.body.request_stop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_PARAMCHANGE: {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.body.request_reload || s.status.dwCurrentState != SERVICE_RUNNING) {
          return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
      }
      s.body.request_reload();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// While the stop drains: STOP_PENDING with a rising check point.
void ReportStopWhileDraining(RunningService& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.stopping || s.ended; });
  const int64_t ticks_until = MonotonicMs() + std::chrono::milliseconds(kStopTicksFor).count();
  while (!s.ended) {
    s.changed.wait_for(lock, kStopTick, [&] { return s.ended || s.progress; });
    if (s.ended) break;
    if (s.progress || MonotonicMs() < ticks_until) SetStateLocked(s, SERVICE_STOP_PENDING);
    s.progress = false;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  RunningService& s = *g_service;
  s.status_handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), ControlHandler, nullptr);
  if (s.status_handle == nullptr) {
    s.exit_code = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    SetStateLocked(s, SERVICE_START_PENDING);
    if (!s.body.reports_running) SetStateLocked(s, SERVICE_RUNNING);
  }
  std::thread reporter(ReportStopWhileDraining, std::ref(s));
  const int code = s.body.run();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended = true;
  }
  s.changed.notify_all();
  reporter.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.exit_code = code;
  s.status.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(code);
  SetStateLocked(s, SERVICE_STOPPED);
}

Outcome ReadWholeFile(const std::wstring& path, std::string* bytes, bool* exists) {
  *exists = false;
  bytes->clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return ErrorText("cannot open " + Narrow(path), code);
  }
  *exists = true;
  char buffer[16384];
  DWORD got = 0;
  Outcome outcome;
  while (true) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      outcome = ErrorText("cannot read " + Narrow(path), GetLastError());
      break;
    }
    if (got == 0) break;
    bytes->append(buffer, got);
  }
  CloseHandle(file);
  return outcome;
}

// Writes `bytes` beside `path` and puts the new file in its place whole, so
// that a failure leaves the old file as it was. ReplaceFile keeps the old
// file's attributes and security.
Outcome ReplaceWholeFile(const std::wstring& path, const std::string& bytes, bool exists) {
  const std::wstring temporary = path + L".trqlogd-new";
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ErrorText("cannot create " + Narrow(temporary), GetLastError());
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && FlushFileBuffers(file);
  const DWORD write_error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temporary.c_str());
    return ErrorText("cannot write " + Narrow(temporary), write_error);
  }
  const bool placed =
      exists ? ReplaceFileW(path.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
             : MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!placed) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return ErrorText("cannot replace " + Narrow(path), code);
  }
  return {};
}

std::wstring ServicesFilePath(const std::wstring& path) {
  if (!path.empty()) return path;
  wchar_t system[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\system32" TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY;
  return std::wstring(system, n) + L"" TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY;
}

// Its own SID in its token, so the log directories can be granted to it
// alone. A manager that lacks service SIDs (older systems, Wine) leaves the
// service as it is: it then runs with the rights of LocalService.
void GiveOwnSid(SC_HANDLE service) {
  SERVICE_SID_INFO sid = {SERVICE_SID_TYPE_UNRESTRICTED};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
}

// What the manager does when the service fails: it starts it again
// kRestartDelayMs later, for the first three failures; a fourth within
// kFailureCountResetSeconds of the one before is left alone (a service
// that fails so often needs a person), and the count starts again once a
// day has passed without a failure.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kFailureCountResetSeconds = 86400;
constexpr char kRecoveryWords[] = "restarted 5 s after a failure, three times a day";

Outcome SetRecovery(SC_HANDLE service, const std::wstring& name) {
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure = {kFailureCountResetSeconds, nullptr, nullptr,
                                      static_cast<DWORD>(sizeof actions / sizeof actions[0]), actions};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return LastErrorText("cannot set the failure actions of the service " + Narrow(name));
  }
  // A stop with an exit code other than 0 (a server that cannot start, a
  // loop that fails) is a failure too, not only a crash. A manager that
  // does not know the setting (Wine) acts on crashes alone.
  SERVICE_FAILURE_ACTIONS_FLAG non_crash = {TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &non_crash) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return LastErrorText("cannot have exit codes count as failures of the service " + Narrow(name));
  }
  return {};
}

bool HasOption(int argc, char** argv, const std::string& name) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == name || arg.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

std::wstring ProgramDataDir() {
  wchar_t data[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(data, n) : L"C:\\ProgramData";
}

// The service's fallback and state directories unless --install is given
// them: below %ProgramData%, where LocalService may create files (the
// console's defaults, relative to the working directory, would be system32
// for a service). `leaf` is "fallback" or "state".
std::wstring DefaultServiceDir(const wchar_t* leaf) { return ProgramDataDir() + L"\\KESTRAND\\trqlogd\\" + leaf; }

// The arguments the manager starts the service with, after the program
// and --service, in the code page (as the program's own arguments come);
// none where the configuration cannot be read.
void RegisteredArguments(SC_HANDLE service, std::vector<std::string>* arguments) {
  arguments->clear();
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed) || config->lpBinaryPathName == nullptr) return;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(config->lpBinaryPathName, &count);
  if (words == nullptr) return;
  for (int i = 1; i < count; ++i) {
    if (i == 1 && wcscmp(words[i], L"--service") == 0) continue;
    int n = WideCharToMultiByte(CP_ACP, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    std::string word(n > 1 ? static_cast<size_t>(n) - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, words[i], -1, &word[0], n, nullptr, nullptr);
    arguments->push_back(std::move(word));
  }
  LocalFree(words);
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// True for the files that trqlogd writes in its state directory: the
// statistics file and its Prometheus text (stats.h), the forwarder's positions files
// ("forward-<collector>.positions", the collector's address with every
// character but a letter or digit made '_'), and the temporary file beside
// each that its atomic write leaves when interrupted.
bool IsServiceStateFile(const std::wstring& name) {
  std::wstring base = name;
  const std::wstring temporary = L".tmp";
  if (base.size() > temporary.size() && base.compare(base.size() - temporary.size(), temporary.size(), temporary) == 0)
    base.resize(base.size() - temporary.size());
  if (base == std::wstring(kStatsFileName, kStatsFileName + sizeof kStatsFileName - 1) ||
      base == std::wstring(kPromFileName, kPromFileName + sizeof kPromFileName - 1))
    return true;
  const std::wstring prefix = L"forward-", suffix = L".positions";
  if (base.size() <= prefix.size() + suffix.size() || base.compare(0, prefix.size(), prefix) != 0 ||
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (size_t i = prefix.size(); i < base.size() - suffix.size(); ++i) {
    const wchar_t c = base[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_')) return false;
  }
  return true;
}

// Removes the empty directory `dir`; what happened, for the report.
std::string RemoveEmptyDirectory(const std::wstring& dir) {
  if (RemoveDirectoryW(dir.c_str())) return "removed " + Narrow(dir);
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  if (code == ERROR_DIR_NOT_EMPTY) return "left " + Narrow(dir) + " (not empty)";
  return ErrorText("left " + Narrow(dir), code);
}

// True for the files of the service's own log (service_log.h) in its
// directory: the names that its file set gives, "trqlogd<generation>-<date>.log".
bool IsServiceLogFile(const std::wstring& name) {
  const std::wstring log(kServiceLogName, kServiceLogName + sizeof kServiceLogName - 1);
  if (name.size() <= log.size() || !EqualIgnoringCase(name.substr(0, log.size()), log)) return false;
  std::string tail;
  for (size_t i = log.size(); i < name.size(); ++i) {
    if (name[i] >= 0x80) return false;
    tail.push_back(static_cast<char>(name[i]));
  }
  const trq::LogFileName read = trq::ReadLogFileNameTail(tail.data(), tail.size());
  return read.taken && read.generation >= 0 && tail.size() > 4 && tail.compare(tail.size() - 4, 4, ".log") == 0;
}

// Removes the files of `dir` that `ours` names, never a directory nor a
// link in a file's place; what it removed goes to `done`.
Outcome RemoveFilesOf(const std::wstring& dir, bool (*ours)(const std::wstring& name), std::vector<std::string>* done,
                      bool* listed) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  *listed = find != INVALID_HANDLE_VALUE;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return ErrorText("cannot list " + Narrow(dir), code);
    return {};
  }
  Outcome outcome;
  do {
    const std::wstring name = data.cFileName;
    const bool file = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!file || !ours(name)) continue;
    const std::wstring path = dir + L"\\" + name;
    if (DeleteFileW(path.c_str())) {
      done->push_back("removed " + Narrow(path));
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND && outcome.empty()) {
      outcome = ErrorText("cannot remove " + Narrow(path), GetLastError());
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return outcome;
}

// Removes from the state directory `dir` the files that trqlogd wrote there
// (IsServiceStateFile, and the own log's in its directory, IsServiceLogFile)
// and nothing else, and then `dir` itself where
// `remove_dir` and it is empty: the uninstall leaves nothing of a service
// that is gone. What is not there is no failure. `*said` lists what was
// removed and what was left.
Outcome RemoveServiceState(const std::wstring& dir, bool remove_dir, std::string* said) {
  std::vector<std::string> done;
  bool listed = false;
  // Never a directory, nor a link in a file's place: only what the
  // service wrote itself.
  if (Outcome why = RemoveFilesOf(dir, IsServiceStateFile, &done, &listed); !why.empty()) return why;
  if (!listed) {
    *said = "no state directory " + Narrow(dir);
    return {};
  }
  // The own log's files, and its directory, which the service made, where
  // it is empty then.
  const std::wstring log_dir = dir + L"\\" + WideFromAnsi(kServiceLogSubdirectory);
  if (Outcome why = RemoveFilesOf(log_dir, IsServiceLogFile, &done, &listed); !why.empty()) return why;
  if (listed) {
    const std::string removed = RemoveEmptyDirectory(log_dir);
    if (!removed.empty()) done.push_back(removed);
  }
  if (remove_dir) {
    const std::string removed = RemoveEmptyDirectory(dir);
    if (!removed.empty()) done.push_back(removed);
  } else {
    done.push_back("left the directory " + Narrow(dir) + " itself (named in the service's options)");
  }
  if (done.empty()) done.push_back("nothing of trqlogd in " + Narrow(dir));
  for (size_t i = 0; i < done.size(); ++i) *said += (i > 0 ? "; " : "") + done[i];
  return {};
}

// After the uninstall: the files of the removed service in its state
// directory `state_dir` (the one its options named; empty: unknown). The
// directories go where they are empty and are the ones --install names by
// default below %ProgramData%, which the service made: a directory named
// in the options may be someone else's, and stays.
Outcome RemoveStateOfService(const std::string& state_dir, std::string* said) {
  if (state_dir.empty()) {
    *said = "the service's state directory is unknown (its options do not say); nothing removed there";
    return {};
  }
  const std::wstring dir = WideFromAnsi(state_dir);
  const bool made_here = EqualIgnoringCase(dir, DefaultServiceDir(L"state"));
  if (Outcome why = RemoveServiceState(dir, made_here, said); !why.empty()) return why;
  if (!made_here) return {};
  const std::wstring ours = ProgramDataDir() + L"\\KESTRAND\\trqlogd";
  for (const std::wstring& parent : {DefaultServiceDir(L"fallback"), ours, ProgramDataDir() + L"\\KESTRAND"}) {
    const std::string removed = RemoveEmptyDirectory(parent);
    if (!removed.empty()) *said += "; " + removed;
  }
  return {};
}

// The event source of the service's diagnostics (os/event_log.h), in the
// Application log: the key that names its message file, trqlogd.exe.
std::wstring EventSourceKey() {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + WideFromAnsi(kEventSource);
}

// Registers the event source with `program` as its message file and the
// three levels the service reports.
Outcome AddEventSource(const std::wstring& program) {
  HKEY key = nullptr;
  const LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                          nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS)
    return ErrorText("cannot register the event source " + std::string(kEventSource), created);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  LSTATUS set =
      RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                     static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  if (set == ERROR_SUCCESS)
    set = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) return ErrorText("cannot register the event source " + std::string(kEventSource), set);
  return {};
}

// Removes the event source; one that is not registered is no failure.
Outcome RemoveEventSource() {
  const LSTATUS deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey().c_str());
  if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return {};
  return ErrorText("cannot remove the event source " + std::string(kEventSource), deleted);
}

// Reads the services file, applies `edit` (AddServicesEntry or
// RemoveServicesEntry) and puts the result in its place where it changed.
Outcome EditServicesFile(const std::wstring& path, std::string (*edit)(const std::string&, bool*), std::string* said,
                         const std::string& done, const std::string& unchanged) {
  const std::wstring file = ServicesFilePath(path);
  std::string bytes;
  bool exists = false;
  if (Outcome why = ReadWholeFile(file, &bytes, &exists); !why.empty()) return why;
  bool changed = false;
  const std::string edited = edit(bytes, &changed);
  if (!changed) {
    *said = Narrow(file) + unchanged;
    return {};
  }
  if (Outcome why = ReplaceWholeFile(file, edited, exists); !why.empty()) return why;
  *said = done + Narrow(file);
  return {};
}

}  // namespace

void ReportRunning() {
  RunningService* s = g_service;
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->status_handle != nullptr && s->status.dwCurrentState == SERVICE_START_PENDING && !s->stopping && !s->ended)
    SetStateLocked(*s, SERVICE_RUNNING);
}

void ReportStopProgress() {
  RunningService* s = g_service;
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->stopping || s->ended) return;
    s->progress = true;
  }
  s->changed.notify_all();
}

Outcome Install(const ServiceDefinition& d) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) return ManagerFailure(GetLastError());
  const std::wstring command = L"\"" + d.program + L"\"" + (d.arguments.empty() ? L"" : L" " + d.arguments);
  const std::wstring account = d.account.empty() ? kLocalService : d.account;
  ServiceHandle service(CreateServiceW(manager.handle, d.name.c_str(), d.display_name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
  if (service.handle == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_EXISTS || code == ERROR_DUPLICATE_SERVICE_NAME) {
      return "the service " + Narrow(d.name) + " is installed already (--uninstall removes it)";
    }
    if (code == ERROR_SERVICE_MARKED_FOR_DELETE) {
      return "the service " + Narrow(d.name) +
             " is still being removed: close what holds it open (the Services window) and try again";
    }
    return ErrorText("cannot install the service " + Narrow(d.name), code);
  }
  SERVICE_DESCRIPTIONW description = {const_cast<wchar_t*>(d.description.c_str())};
  if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description)) {
    const Outcome why = ErrorText("cannot set the description of the service " + Narrow(d.name), GetLastError());
    DeleteService(service.handle);  // not left half made
    return why;
  }
  GiveOwnSid(service.handle);
  const Outcome recovery = SetRecovery(service.handle, d.name);
  if (!recovery.empty()) {
    DeleteService(service.handle);  // not left half made
    return recovery;
  }
  return {};
}

Outcome RestartServiceOnFailure(const std::wstring& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return ManagerFailure(GetLastError());
  // A restart action needs the right to start the service.
  ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (service.handle == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return "the service " + Narrow(name) + " is not installed";
    return ErrorText("cannot open the service " + Narrow(name), code);
  }
  return SetRecovery(service.handle, name);
}

Outcome GiveServiceItsOwnSid(const std::wstring& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return ManagerFailure(GetLastError());
  ServiceHandle service(OpenServiceW(manager.handle, name.c_str(), SERVICE_CHANGE_CONFIG));
  if (service.handle == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return "the service " + Narrow(name) + " is not installed";
    return ErrorText("cannot open the service " + Narrow(name), code);
  }
  GiveOwnSid(service.handle);
  return {};
}

Outcome Uninstall(const std::wstring& name, unsigned stop_wait_ms, std::vector<std::string>* arguments) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return ManagerFailure(GetLastError());
  ServiceHandle service(
      OpenServiceW(manager.handle, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE));
  if (service.handle == nullptr) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return "the service " + Narrow(name) + " is not installed";
    return ErrorText("cannot open the service " + Narrow(name), code);
  }
  if (arguments != nullptr) RegisteredArguments(service.handle, arguments);
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.handle, &status)) {
    return ErrorText("cannot query the service " + Narrow(name), GetLastError());
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    if (!ControlService(service.handle, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE &&
        GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      return ErrorText("cannot stop the service " + Narrow(name), GetLastError());
    }
    const int64_t until = MonotonicMs() + int64_t{stop_wait_ms};
    while (QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           MonotonicMs() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
      return "the service " + Narrow(name) + " did not stop within " + std::to_string(stop_wait_ms / 1000) +
             " s; it is still installed";
    }
  }
  if (!DeleteService(service.handle)) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return "the service " + Narrow(name) + " is already being removed";
    return ErrorText("cannot remove the service " + Narrow(name), code);
  }
  return {};
}

int RunAsService(const std::wstring& name, const ServiceBody& body, Outcome* error) {
  RunningService service;
  service.name = name;
  service.body = body;
  g_service = &service;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(service.name.c_str()), ServiceMain}, {nullptr, nullptr}};
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD code = GetLastError();
  g_service = nullptr;
  if (!dispatched) {
    *error =
        code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
            ? "not started by the service control manager (--service is for the manager; without it the program runs in the console)"
            : ErrorText("cannot run as a service", code);
    return -1;
  }
  return service.exit_code;
}

namespace {

// The command line the manager starts the service with: --service, the
// options given to --install, and the default directories where those do
// not name them. False (said on standard error) for an option that cannot
// be passed on.
bool ServiceArguments(int argc, char** argv, std::wstring* arguments) {
  *arguments = L"--service";
  for (int i = 2; i < argc; ++i) {
    // Each option is quoted, for paths with spaces; a quote inside one
    // cannot be passed on and is refused.
    const std::wstring option = WideFromAnsi(argv[i]);
    if (option.find(L'"') != std::wstring::npos) {
      fprintf(stderr, "trqlogd: an option for the service may not contain a quote: %s\n", argv[i]);
      return false;
    }
    // Backslashes before the closing quote are doubled, as the C
    // runtime's parsing of a command line reads them.
    size_t trailing = 0;
    while (trailing < option.size() && option[option.size() - 1 - trailing] == L'\\') ++trailing;
    *arguments += L" \"" + option + std::wstring(trailing, L'\\') + L"\"";
  }
  if (!HasOption(argc, argv, "--fallback-dir"))
    *arguments += L" \"--fallback-dir=" + DefaultServiceDir(L"fallback") + L"\"";
  // Where the forwarder keeps its positions, should a collector be named
  // (on the command line here or in the options file).
  if (!HasOption(argc, argv, "--state-dir")) *arguments += L" \"--state-dir=" + DefaultServiceDir(L"state") + L"\"";
  return true;
}

}  // namespace

bool RunManagementCommand(int argc, char** argv, StateDirOf state_dir_of, int* exit_code) {
  if (argc < 2) return false;
  const std::string command = argv[1];
  Outcome outcome;
  std::string said;
  if (command == "--install") {
    ServiceDefinition d;
    d.display_name = L"TRQ log service";
    d.description = L"Receives the log lines of the TRQ applications on 127.0.0.1 and writes their log files.";
    d.program = ProgramPath();
    if (!ServiceArguments(argc, argv, &d.arguments)) {
      *exit_code = 2;
      return true;
    }
    outcome = Install(d);
    if (outcome.empty() && !(outcome = AddEventSource(d.program)).empty()) {
      Uninstall(d.name);  // not left half made
    }
    if (outcome.empty())
      said = "installed the service " + Narrow(d.name) + " (automatic start, NT AUTHORITY\\LocalService; " +
             kRecoveryWords + ") and its event source " + kEventSource;
  } else if (command == "--uninstall" && argc == 2) {
    std::vector<std::string> arguments;
    outcome = Uninstall(kServiceName, 30000, &arguments);
    if (outcome.empty()) {
      std::string state;
      said = "removed the service " + Narrow(kServiceName);
      outcome = RemoveEventSource();
      if (outcome.empty()) {
        said += " and its event source";
        outcome = RemoveStateOfService(state_dir_of != nullptr ? state_dir_of(arguments) : std::string(), &state);
      }
      if (!outcome.empty()) outcome = said + ", but " + outcome;
      said += "; " + state;
    }
  } else if (command == "--own-sid" && argc == 2) {
    outcome = GiveServiceItsOwnSid(kServiceName);
    if (outcome.empty())
      said = "the service " + Narrow(kServiceName) + " runs with its own SID where the system has them";
  } else if (command == "--set-recovery" && argc == 2) {
    outcome = RestartServiceOnFailure(kServiceName);
    if (outcome.empty()) said = "the service " + Narrow(kServiceName) + " is " + kRecoveryWords;
  } else if ((command == "--add-services-entry" || command == "--remove-services-entry") && argc <= 3) {
    const std::wstring path = argc == 3 ? WideFromAnsi(argv[2]) : std::wstring();
    outcome =
        command == "--add-services-entry" ? AddServicesFileEntry(path, &said) : RemoveServicesFileEntry(path, &said);
  } else if (command == "--remove-statistics" && argc == 3) {
    outcome = RemoveServiceState(WideFromAnsi(argv[2]), true, &said);
  } else if (command == "--uninstall" || command == "--own-sid" || command == "--set-recovery" ||
             command == "--add-services-entry" || command == "--remove-services-entry" ||
             command == "--remove-statistics") {
    fprintf(stderr, "trqlogd: too many arguments for %s (see --help)\n", argv[1]);
    *exit_code = 2;
    return true;
  } else {
    return false;
  }
  if (!outcome.empty()) {
    fprintf(stderr, "trqlogd: %s\n", outcome.c_str());
    *exit_code = 1;
  } else {
    fprintf(stderr, "trqlogd: %s\n", said.c_str());
    *exit_code = 0;
  }
  return true;
}

bool TakeServiceFlag(int* argc, char** argv) {
  if (*argc < 2 || std::string(argv[1]) != "--service") return false;
  for (int i = 1; i < *argc; ++i) argv[i] = argv[i + 1];  // argv[argc] is the null pointer
  --*argc;
  return true;
}

std::wstring ProgramPath() {
  std::vector<wchar_t> path(MAX_PATH);
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(path.size() * 2);
  }
}

Outcome AddServicesFileEntry(const std::wstring& path, std::string* said) {
  return EditServicesFile(path, AddServicesEntry, said, "added \"" + InstalledServicesLine() + "\" to ",
                          " has an entry for the log service already; left as it is");
}

Outcome RemoveServicesFileEntry(const std::wstring& path, std::string* said) {
  return EditServicesFile(path, RemoveServicesEntry, said, "removed the installer's entry from ",
                          " holds no entry that the installer added; left as it is");
}

}  // namespace os
}  // namespace trqlogd
