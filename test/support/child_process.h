// Other processes for a test: a program started with its output in files,
// stopped as a console user or a service manager stops it, or killed; and
// (off Windows) pieces of a test run in child processes: the registry
// store's tests use fresh processes so that no cache of the test's own
// process answers, and several at once to share one store.
#ifndef TRQ_TEST_SUPPORT_CHILD_PROCESS_H_
#define TRQ_TEST_SUPPORT_CHILD_PROCESS_H_

#if defined(_WIN32)
// Before windows.h, which would otherwise bring the older winsock.h into
// the tests that use sockets too.
#  include <windows.h>
#  include <winsock2.h>
#else
#  include <errno.h>
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace trq_test {

// A program run by a test. Its standard output and standard error are
// appended to files (or left to the test's own where no file is named).
class Program {
 public:
  Program() = default;
  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts `path` with `args`. False when it cannot be started.
  bool Start(const std::string& path, const std::vector<std::string>& args, const std::string& stdout_path,
             const std::string& stderr_path);
  // True while it runs.
  bool Running();
  // Asks it to stop as a user at its console does: SIGTERM off Windows;
  // on Windows Ctrl+C, sent to the process group it was started in.
  void Interrupt();
  // Ends it at once.
  void Kill();
  // Waits for its end, `seconds` at most: a program still running then is
  // killed, said on standard error, and not waited for. `exited` and
  // `status`: its exit status, or (off Windows) false and the signal that
  // ended it. False when it could not be waited for (or was not started).
  bool Wait(bool* exited, int* status, double seconds = kEndSeconds);
  // Far more than any program a test starts runs after it is done or asked
  // to stop, and less than CTest's timeout of a test.
  static constexpr double kEndSeconds = 120;
#if !defined(_WIN32)
  void Signal(int signo) {
    if (pid_ > 0 && !reaped_) kill(pid_, signo);
  }
  pid_t pid() const { return pid_; }
#endif

 private:
  void SayKilled(double seconds) const {
    fprintf(stderr, "%s did not end within %g s; killed\n", path_.c_str(), seconds);
  }
  std::string path_;
#if defined(_WIN32)
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
#else
  pid_t pid_ = -1;
  // Running() took the status of a child that had ended; Wait gives it.
  bool reaped_ = false;
  int reaped_status_ = 0;
#endif
};

// Runs a program to its end; its exit status (-1 when it could not be
// started or did not exit), its standard output and error in `output_path`.
inline int RunToEnd(const std::string& path, const std::vector<std::string>& args, const std::string& output_path) {
  Program p;
  if (!p.Start(path, args, output_path, output_path)) return -1;
  bool exited = false;
  int status = -1;
  return p.Wait(&exited, &status) && exited ? status : -1;
}

// Runs fn(i) for i = 0 .. count - 1, all at once; their results (0..255)
// in order. Off Windows each runs in a child process of its own (-1 for
// one that could not be started or waited for); on Windows, which cannot
// fork, each in a thread of this process: use it for work that only needs
// to run at the same time as the others.
template <typename Fn>
std::vector<int> InParallel(int count, Fn fn);

#if defined(_WIN32)

namespace child_process_detail {

inline std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// One argument as CommandLineToArgvW reads it back.
inline void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(2 * backslashes, L'\\');
  *line += L'"';
}

inline HANDLE OpenForAppend(const std::string& path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Ctrl+C reaches only processes that share a console with the sender: the
// test attaches to a console of its own once (under Wine, too, where a test
// run by CTest has none), and ignores Ctrl+C itself.
inline void EnsureConsole() {
  static const bool done = [] {
    FreeConsole();
    AllocConsole();
    SetConsoleCtrlHandler(nullptr, TRUE);
    return true;
  }();
  (void)done;
}

}  // namespace child_process_detail

inline bool Program::Start(const std::string& path, const std::vector<std::string>& args,
                           const std::string& stdout_path, const std::string& stderr_path) {
  using namespace child_process_detail;
  EnsureConsole();
  path_ = path;
  std::wstring line;
  AppendQuoted(&line, Wide(path));
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(&line, Wide(a));
  }
  HANDLE out = stdout_path.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : OpenForAppend(stdout_path);
  HANDLE err = stderr_path.empty()          ? GetStdHandle(STD_ERROR_HANDLE)
               : stderr_path == stdout_path ? out
                                            : OpenForAppend(stderr_path);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info;
  // A process group of its own: the Ctrl+C of Interrupt reaches it alone.
  BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                                &startup, &info);
  if (!stdout_path.empty()) CloseHandle(out);
  if (!stderr_path.empty() && stderr_path != stdout_path) CloseHandle(err);
  if (!started) return false;
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  id_ = info.dwProcessId;
  return true;
}

inline bool Program::Running() { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

inline void Program::Interrupt() {
  if (process_ != nullptr) GenerateConsoleCtrlEvent(CTRL_C_EVENT, id_);
}

inline void Program::Kill() {
  if (process_ == nullptr) return;
  TerminateProcess(process_, 137);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
}

inline bool Program::Wait(bool* exited, int* status, double seconds) {
  if (process_ == nullptr) return false;
  DWORD code = 0;
  if (WaitForSingleObject(process_, static_cast<DWORD>(seconds * 1000)) == WAIT_TIMEOUT) {
    SayKilled(seconds);
    Kill();
    return false;
  }
  bool ok = GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  *exited = ok;
  *status = ok ? static_cast<int>(code) : -1;
  return ok;
}

template <typename Fn>
std::vector<int> InParallel(int count, Fn fn) {
  std::vector<int> results(static_cast<size_t>(count), -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = fn(i); });
  for (std::thread& t : threads) t.join();
  return results;
}

#else

// waitpid for `pid` for `seconds` at most: its pid once it has ended, 0
// while it still runs then, -1 when it cannot be waited for.
inline pid_t WaitForChild(pid_t pid, int* raw, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    pid_t ended = waitpid(pid, raw, WNOHANG);
    if (ended != 0 && !(ended < 0 && errno == EINTR)) return ended;
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The exit status of a child that ended: its _exit value, or 128 + the
// signal that ended it.
inline int ChildStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

inline bool Program::Start(const std::string& path, const std::vector<std::string>& args,
                           const std::string& stdout_path, const std::string& stderr_path) {
  path_ = path;
  pid_ = fork();
  if (pid_ == 0) {
    auto redirect = [](const std::string& file, int to) {
      if (file.empty()) return;
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) dup2(fd, to);
    };
    redirect(stdout_path, 1);
    redirect(stderr_path, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid_ > 0;
}

inline bool Program::Running() {
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, &reaped_status_, WNOHANG) != pid_) return true;
  reaped_ = true;
  return false;
}

inline void Program::Interrupt() {
  if (!reaped_) Signal(SIGTERM);
}

inline void Program::Kill() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  reaped_ = false;
}

inline bool Program::Wait(bool* exited, int* status, double seconds) {
  if (pid_ <= 0) return false;
  int raw = reaped_status_;
  pid_t ended = reaped_ ? pid_ : WaitForChild(pid_, &raw, seconds);
  if (ended == 0) {
    SayKilled(seconds);
    Kill();
    return false;
  }
  pid_ = -1;
  reaped_ = false;
  if (ended < 0) return false;
  *exited = WIFEXITED(raw);
  *status = *exited ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : -1;
  return true;
}

// Starts fn(i) for i = 0 .. count - 1, each in a child process of its own,
// all at once; each child exits with fn's result (0..255). Their pids (-1
// for one that could not be started). Fork from a thread while no other
// thread of the process works: a child of a fork taken while another
// thread held a lock (the allocator's, under a sanitizer) waits for it for
// ever.
template <typename Fn>
std::vector<pid_t> StartChildren(int count, Fn fn) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(i));
    children.push_back(pid);
  }
  return children;
}

// The exit statuses of `children` in order, once all have ended; -1 for one
// that was not started or could not be waited for, and for one still
// running `seconds` after the wait began: it is killed, and said on
// standard error.
inline std::vector<int> WaitChildren(const std::vector<pid_t>& children, double seconds = Program::kEndSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    pid_t ended = pid > 0 ? WaitForChild(pid, &status, left > 0 ? left : 0) : -1;
    if (ended == 0) {
      fprintf(stderr, "child process %d did not end within %g s; killed\n", static_cast<int>(pid), seconds);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    statuses.push_back(ended == pid ? ChildStatus(status) : -1);
  }
  return statuses;
}

// Runs fn(i) for i = 0 .. count - 1 in child processes at once and waits for
// them: their exit statuses as WaitChildren gives them.
template <typename Fn>
std::vector<int> InChildren(int count, Fn fn) {
  return WaitChildren(StartChildren(count, fn));
}

// Runs fn() in one child process; its exit status as InChildren gives it.
template <typename Fn>
int InChild(Fn fn) {
  return InChildren(1, [&](int) { return fn(); })[0];
}

template <typename Fn>
std::vector<int> InParallel(int count, Fn fn) {
  return InChildren(count, fn);
}

#endif

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_CHILD_PROCESS_H_
