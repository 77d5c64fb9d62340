// The real trqlogd under a service manager of the test's own, which speaks
// the notification protocol as systemd does: a datagram socket named by
// NOTIFY_SOCKET, a watchdog by WATCHDOG_USEC. The service says READY only
// once its port accepts, pings while it runs, and a stopped (hung) service
// falls silent, is killed as the manager kills it and, started again, is
// ready again and stores what a writer sends; a worker stuck inside a
// round silences the pings too.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager_socket.h"
#include "service_fixture.h"

namespace trq_suite {
namespace {

using trq_test::ManagerSocket;

constexpr int64_t kWatchdogMs = 3000;  // WATCHDOG_USEC, in ms: a ping every 1.5 s
// How long a start may take on a loaded machine or under a sanitizer, as
// the harness allows it.
constexpr int kStartMs = 60000;

class ServiceManagerRestartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  static std::string SocketName(const char* what) { return "@trqlogd-suite-" + std::to_string(getpid()) + "-" + what; }
  // Starts the service under `manager`, and sees its READY: it must come
  // (within the start's time) and the port must accept right after it.
  void StartAndSeeReady(ServiceHarness& h, ManagerSocket& manager) {
    std::atomic<bool> ready{false}, accepted{false};
    std::string other;
    std::thread watch([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
      while (std::chrono::steady_clock::now() < give_up) {
        const std::string message = manager.Next(100);
        if (message.find("READY=1") != std::string::npos) {
          accepted = Client(h.port()).ok();
          ready = true;
          return;
        }
        if (message != "(none)" && message != "WATCHDOG=1") other += message + "|";
      }
    });
    const bool started = h.Start();
    watch.join();
    ASSERT_TRUE(started) << h.Stderr();
    ASSERT_TRUE(ready) << "no READY=1 within " << kStartMs << " ms; other messages: " << other;
    EXPECT_TRUE(accepted) << "READY=1 came before the port accepted";
  }
  // The gaps between `count` pings; a gap longer than `most_ms` ends the
  // watch (the manager would have restarted the service).
  static std::vector<int64_t> PingGaps(ManagerSocket& manager, int count, int64_t most_ms) {
    std::vector<int64_t> gaps;
    auto last = std::chrono::steady_clock::now();
    while (static_cast<int>(gaps.size()) < count) {
      const auto now = std::chrono::steady_clock::now();
      const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (waited > most_ms) break;
      const std::string message = manager.Next(static_cast<int>(most_ms - waited) + 1);
      if (message != "WATCHDOG=1") continue;
      const auto at = std::chrono::steady_clock::now();
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - last).count());
      last = at;
    }
    return gaps;
  }
};

TEST_F(ServiceManagerRestartTest, AHungServiceFallsSilentAndIsReadyAgainAfterTheRestart) {
  // The manager's SIGABRT would leave a core file of the service.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  ManagerSocket manager(SocketName("restart"));
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  setenv("WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000).c_str(), 1);
  ServiceHarness h;
  StartAndSeeReady(h, manager);
  if (HasFatalFailure()) return;

  // Running: a ping within every interval.
  std::vector<int64_t> gaps = PingGaps(manager, 4, kWatchdogMs);
  ASSERT_EQ(gaps.size(), 4u) << "the pings stopped while the service ran";
  // The first gap runs from READY, the others from one ping to the next.
  Figure("watchdog_ping_gap_most", static_cast<double>(*std::max_element(gaps.begin() + 1, gaps.end())), "ms");

  // Hung: every thread stopped, nothing more comes (what was sent before
  // the stop took hold is read first).
  h.Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return AllThreadsStopped(h.pid()); }, 30)) << "the service did not stop";
  while (manager.Next(0) != "(none)") {
  }
  const int silent_ms = static_cast<int>(kWatchdogMs * 3 / 2);
  EXPECT_EQ(manager.Next(silent_ms), "(none)") << "a stopped service went on pinging";

  // The manager's kill: SIGABRT (with SIGCONT, so that a stopped process
  // takes it), SIGKILL when it has not ended within the stop's time.
  h.Signal(SIGABRT);
  h.Signal(SIGCONT);
  if (!WaitFor([&] { return !h.Alive(); }, 30)) h.Kill();
  const trqlogd_test::ServiceEnd end = h.WaitForEnd();
  EXPECT_FALSE(end.exited) << end;

  // Started again: ready again, pinging again, and a writer's lines stored.
  StartAndSeeReady(h, manager);
  if (HasFatalFailure()) return;
  EXPECT_EQ(PingGaps(manager, 1, kWatchdogMs).size(), 1u) << "no ping after the restart";
  {
    Client writer(h.port());
    ASSERT_TRUE(writer.ok());
    for (int seq = 0; seq < 10; ++seq) ASSERT_TRUE(writer.Send(LineRecord(1, seq)));
  }
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
  std::string stopping;
  for (std::string m = manager.Next(0); m != "(none)"; m = manager.Next(0)) {
    if (m.find("STOPPING=1") != std::string::npos) stopping = m;
  }
  EXPECT_NE(stopping, "") << "no STOPPING=1 at the stop";
  const Tally t = ReadBack(h, 2, 10).Finish([](int client, int) { return client == 1; });
  EXPECT_EQ(t.lines, 10u);
  EXPECT_EQ(t.missing, 0u);
}

// The system call a stopped thread is in ("-1" outside one), from
// /proc/PID/task/TID/syscall.
long SyscallOf(pid_t pid, pid_t tid) {
  const std::string text =
      trqlogd_test::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  return text.empty() || text[0] == 'r' ? -2 : atol(text.c_str());  // "running": not stopped
}

bool InPollerWait(long call) { return call == SYS_epoll_wait || call == SYS_epoll_pwait; }

// The calls a worker makes inside a round only: reading its sockets,
// writing the files, the pause after a light round. (A stop outside a call,
// or in a lock, may be on the way into or out of the poller's wait.)
bool InARound(long call) {
  return call == SYS_read || call == SYS_recvfrom || call == SYS_recvmsg || call == SYS_write || call == SYS_writev ||
         call == SYS_pwrite64 || call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

// The service's worker threads: those but the main thread that wait in the
// poller while the service is idle (the rewriter waits on a condition).
std::vector<pid_t> IdleWorkers(pid_t pid) {
  std::vector<pid_t> workers;
  for (const std::string& name : trqlogd_test::ListDir("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = static_cast<pid_t>(atol(name.c_str()));
    if (tid != pid && InPollerWait(SyscallOf(pid, tid))) workers.push_back(tid);
  }
  return workers;
}

// One thread of the service under the test's trace (ptrace): stopped and
// let go on demand, and always let go at the end, so that the service can
// end and be waited for (a traced thread that is not let go keeps its
// process from being reaped).
class TracedThread {
 public:
  explicit TracedThread(pid_t tid) : tid_(tid) {
    seized_ = ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0;
    if (!seized_) why_ = strerror(errno);
  }
  ~TracedThread() { Release(); }
  bool seized() const { return seized_; }
  const std::string& why() const { return why_; }
  // Stops the thread; false when it does not stop within 30 s.
  bool Stop() {
    if (stopped_) return true;
    if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(tid_, &status, __WALL | WNOHANG) != tid_) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopped_ = true;
    return true;
  }
  void Continue() {
    if (stopped_ && ptrace(PTRACE_CONT, tid_, nullptr, nullptr) == 0) stopped_ = false;
  }
  // Lets the thread go for good (it must be stopped for that).
  void Release() {
    if (!seized_) return;
    if (Stop()) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    seized_ = stopped_ = false;
  }

 private:
  pid_t tid_;
  bool seized_ = false;
  bool stopped_ = false;
  std::string why_;
};

// One worker that never comes round while the main loop runs on: the
// pings stop, so the manager restarts a service whose connections nobody
// reads. The worker is held by the tracer inside a round (in one of the
// calls it makes there; a stop elsewhere, as in the poller's wait, is let
// go again), under a writer that keeps it busy.
TEST_F(ServiceManagerRestartTest, AWorkerStuckInARoundStopsThePings) {
  ManagerSocket manager(SocketName("worker"));
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  setenv("WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000).c_str(), 1);
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--threads=1"})) << h.Stderr();
  std::vector<pid_t> workers;
  ASSERT_TRUE(WaitFor([&] { return (workers = IdleWorkers(h.pid())).size() == 1; }, 30))
      << "not one worker waiting in the poller: " << workers.size();
  const pid_t worker = workers[0];
  bool held = false;
  {
    TracedThread traced(worker);
    if (!traced.seized()) GTEST_SKIP() << "ptrace of the service's worker thread is not allowed here: " << traced.why();
    // Batches of 256 records (about 0.5 MiB): the worker's rounds are long.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      Client client(h.port());
      Bytes batch;
      for (int seq = 0; seq < 256; ++seq) {
        const Bytes record = LineRecord(1, seq);
        batch.insert(batch.end(), record.begin(), record.end());
      }
      while (writing && client.ok() && client.Send(batch, 1)) {
      }  // a send stalls (and ends this) while the worker is held
    });
    // Held inside a round: stopped until the stop is in one of its calls,
    // for a minute at most.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held && std::chrono::steady_clock::now() < give_up && traced.Stop()) {
      held = InARound(SyscallOf(h.pid(), worker));
      if (!held) {
        traced.Continue();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    if (held) {
      while (manager.Next(0) != "(none)") {
      }
      // The ping that was due when the worker was held may still go out:
      // its round had come then. After it, none.
      const std::string first = manager.Next(static_cast<int>(kWatchdogMs));
      const std::string second = first == "(none)" ? first : manager.Next(static_cast<int>(kWatchdogMs * 3 / 2));
      EXPECT_EQ(second, "(none)") << "the pings went on while a worker was stuck";
    }
    traced.Release();
    writing = false;
    writer.join();
  }
  ASSERT_TRUE(held) << "the worker was never stopped inside a round";
  // Let go, it comes round again, and so do the pings.
  EXPECT_EQ(PingGaps(manager, 2, kWatchdogMs).size(), 2u) << "no pings once the worker went on";
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
}

// A manager's socket that nobody holds: the service runs and stores as
// ever, and says the failure once, not at every ping.
TEST_F(ServiceManagerRestartTest, AManagerThatIsGoneIsSaidOnce) {
  setenv("NOTIFY_SOCKET", SocketName("gone").c_str(), 1);
  setenv("WATCHDOG_USEC", "200000", 1);  // a ping due every 100 ms
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  {
    Client writer(h.port());
    ASSERT_TRUE(writer.ok());
    for (int seq = 0; seq < 10; ++seq) ASSERT_TRUE(writer.Send(LineRecord(1, seq)));
  }
  // Several pings' time; the lines are written within the flush interval.
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h) == 10; }, 30)) << h.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
  const std::string err = h.Stderr();
  size_t said = 0;
  for (size_t at = err.find("notifying the service manager"); at != std::string::npos;
       at = err.find("notifying the service manager", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

// No manager: nothing said about one.
TEST_F(ServiceManagerRestartTest, WithoutAManagerNothingIsSaid) {
  unsetenv("NOTIFY_SOCKET");
  setenv("WATCHDOG_USEC", "200000", 1);  // without a socket it means nothing
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("service manager"), std::string::npos) << h.Stderr();
  EXPECT_EQ(h.Stderr().find("WATCHDOG"), std::string::npos) << h.Stderr();
}

}  // namespace
}  // namespace trq_suite
