// The service manager's notifications (os/service_manager.h): what the
// environment's settings mean, and the datagrams that reach a socket of the
// test's own.
#include "os/service_manager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "manager_socket.h"
#include "temp_dir.h"

namespace trqlogd {
namespace os {
namespace {

// Passed to the parser as the process's own id in place of getpid(), so the table can hold fixed
// ids: "4242" matches, "4243" and "1" do not.
constexpr long kSelf = 4242;

// In the three inputs a null pointer stands for an unset variable and "" for one that is set but
// empty. The two differ: a null watchdog_usec is silent, an empty one warns.
struct EnvironmentCase {
  const char* notify_socket;
  const char* watchdog_usec;
  const char* watchdog_pid;
  const char* socket;       // expected
  int64_t watchdog_us;      // expected
  const char* warning_has;  // "" when no warning is expected
};

TEST(ServiceManagerTest, EnvironmentAsTheManagerMeansIt) {
  // 121 characters, a well-formed absolute path that is still longer than the sun_path of a Unix
  // socket address (108 bytes on Linux).
  const std::string long_path = "/" + std::string(120, 'x');
  const EnvironmentCase cases[] = {
      {nullptr, nullptr, nullptr, "", 0, ""},
      {"", "30000000", nullptr, "", 0, ""},  // no manager: no pings, no warning
      {nullptr, "30000000", "4242", "", 0, ""},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", 0, ""},
      {"/run/systemd/notify", "30000000", "4242", "/run/systemd/notify", 30000000, ""},
      {"@manager/notify", "1000000", nullptr, "@manager/notify", 1000000, ""},
      {"/run/systemd/notify", "1", nullptr, "/run/systemd/notify", 1, ""},
      // Another process's watchdog (inherited from a parent): off, silently.
      {"/run/systemd/notify", "30000000", "4243", "/run/systemd/notify", 0, ""},
      {"/run/systemd/notify", "30000000", "1", "/run/systemd/notify", 0, ""},
      // Malformed: off, with a warning that names the variable.
      {"/run/systemd/notify", "", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC="},
      {"/run/systemd/notify", "0", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC=0"},
      {"/run/systemd/notify", "-5", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC=-5"},
      {"/run/systemd/notify", "30s", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC=30s"},
      {"/run/systemd/notify", " 30", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC= 30"},
      {"/run/systemd/notify", "1.5", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC=1.5"},
      {"/run/systemd/notify", "99999999999999999999", nullptr, "/run/systemd/notify", 0, "WATCHDOG_USEC=9999"},
      {"/run/systemd/notify", "30000000", "me", "/run/systemd/notify", 0, "WATCHDOG_PID=me"},
      {"/run/systemd/notify", "30000000", "0", "/run/systemd/notify", 0, "WATCHDOG_PID=0"},
      {"/run/systemd/notify", "30000000", "", "/run/systemd/notify", 0, "WATCHDOG_PID="},
      // A socket name that is no address here: nothing sent, and no pings.
      {"run/notify", "30000000", nullptr, "", 0, "neither a path nor an abstract name"},
      {"vsock:2:1234", nullptr, nullptr, "", 0, "NOTIFY_SOCKET=vsock:2:1234"},
      {"@", "30000000", nullptr, "", 0, "no socket address"},
      {long_path.c_str(), nullptr, nullptr, "", 0, "no socket address"},
  };
  for (const EnvironmentCase& c : cases) {
    // Null has to be replaced before it is joined to a std::string, which is undefined for a null
    // pointer.
    SCOPED_TRACE(std::string("NOTIFY_SOCKET=") + (c.notify_socket ? c.notify_socket : "(unset)") +
                 " WATCHDOG_USEC=" + (c.watchdog_usec ? c.watchdog_usec : "(unset)") +
                 " WATCHDOG_PID=" + (c.watchdog_pid ? c.watchdog_pid : "(unset)"));
    const NotifyEnvironment env = ParseNotifyEnvironment(c.notify_socket, c.watchdog_usec, c.watchdog_pid, kSelf);
    EXPECT_EQ(env.socket, c.socket);
    EXPECT_EQ(env.watchdog_us, c.watchdog_us);
    // The empty case needs its own comparison: find("") succeeds at position 0 of every string, so
    // the search below would pass whatever the warning said.
    if (*c.warning_has == '\0') {
      EXPECT_EQ(env.warning, "");
    } else {
      EXPECT_NE(env.warning.find(c.warning_has), std::string::npos) << env.warning;
    }
  }
}

using trq_test::ManagerSocket;

// Goes round the parser, so a test can pick a socket and an interval directly; the warning stays
// empty.
NotifyEnvironment Environment(const std::string& socket, int64_t watchdog_us) {
  NotifyEnvironment env;
  env.socket = socket;
  env.watchdog_us = watchdog_us;
  return env;
}

TEST(ServiceManagerTest, MessagesReachAPathAndAnAbstractSocket) {
  trqlogd_test::TempDir dir;
  // Abstract names have no file and are shared by the processes of a network namespace, so the
  // process id keeps two test runs apart. The path is already unique through its temporary
  // directory.
  const std::string names[] = {dir.native() + "/notify", "@trqlogd-test-" + std::to_string(getpid()) + "-notify"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Must be bound before the first Send, since a datagram to a name that nobody holds fails
    // instead of waiting.
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    ManagerNotifier notifier(Environment(name, 0));
    EXPECT_EQ(notifier.Send("READY=1\nSTATUS=serving"), "");
    EXPECT_EQ(manager.Next(5000), "READY=1\nSTATUS=serving");
    EXPECT_EQ(notifier.Send("STOPPING=1"), "");
    EXPECT_EQ(manager.Next(5000), "STOPPING=1");
  }
}

TEST(ServiceManagerTest, PingsAtHalfTheInterval) {
  const std::string name = "@trqlogd-test-" + std::to_string(getpid()) + "-pings";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  ManagerNotifier notifier(Environment(name, 4000000));  // 4 s: a ping every 2 s
  EXPECT_EQ(notifier.WatchdogDueMs(), 0);                // the first at once
  EXPECT_EQ(notifier.Watchdog(10000), "");
  EXPECT_EQ(manager.Next(5000), "WATCHDOG=1");
  // The due time counts from the time handed in: 10000 + 4000 / 2 = 12000. No real clock takes
  // part, so the test needs no sleeps.
  EXPECT_EQ(notifier.WatchdogDueMs(), 12000);
  EXPECT_EQ(notifier.Watchdog(11999), "");  // not due: nothing sent
  // An empty string from Watchdog also means "not due", so only the socket can show that nothing
  // was sent.
  EXPECT_EQ(manager.Next(0), "(none)");
  EXPECT_EQ(notifier.Watchdog(12000), "");
  EXPECT_EQ(manager.Next(5000), "WATCHDOG=1");
  // The early call at 11999 did not move the schedule; the ping at 12000 did, to 12000 + 2000.
  EXPECT_EQ(notifier.WatchdogDueMs(), 14000);

  // Without a watchdog nothing is ever due, and nothing is sent.
  ManagerNotifier unwatched(Environment(name, 0));
  EXPECT_EQ(unwatched.WatchdogDueMs(), INT64_MAX);
  EXPECT_EQ(unwatched.Watchdog(10000), "");
  EXPECT_EQ(manager.Next(0), "(none)");
}

TEST(ServiceManagerTest, NoManagerMeansNothingSentAndNothingSaid) {
  ManagerNotifier notifier(ParseNotifyEnvironment(nullptr, nullptr, nullptr, kSelf));
  EXPECT_EQ(notifier.TakeSetupWarning(), "");
  // With no socket, an empty result means there was nothing to do, not that a message was
  // delivered.
  EXPECT_EQ(notifier.Send("READY=1"), "");
  EXPECT_EQ(notifier.Watchdog(0), "");
  EXPECT_EQ(notifier.WatchdogDueMs(), INT64_MAX);
}

TEST(ServiceManagerTest, FailuresAreSaidOnce) {
  trqlogd_test::TempDir dir;
  // The directory exists but nothing is bound at this path, so sends fail. The interval must not
  // be 0, or the Watchdog call below would have nothing due and would prove nothing.
  ManagerNotifier notifier(Environment(dir.native() + "/nobody-listens", 2000000));
  const std::string first = notifier.Send("READY=1");
  EXPECT_NE(first.find("nobody-listens"), std::string::npos) << first;
  // A different message to the same socket is silent too: the failure is said once per notifier,
  // not once per text.
  EXPECT_EQ(notifier.Send("STATUS=serving"), "");
  EXPECT_EQ(notifier.Watchdog(0), "");

  ManagerNotifier malformed(ParseNotifyEnvironment("/run/systemd/notify", "soon", nullptr, kSelf));
  EXPECT_NE(malformed.TakeSetupWarning().find("WATCHDOG_USEC=soon"), std::string::npos);
  // Taking the warning clears it, so a second call has nothing to report.
  EXPECT_EQ(malformed.TakeSetupWarning(), "");
}

// A manager that reads nothing: its queue fills, and the sends go on
// returning (the loop that sends must never stall on it).
TEST(ServiceManagerTest, ASendNeverBlocks) {
  const std::string name = "@trqlogd-test-" + std::to_string(getpid()) + "-full";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  // Shared ownership, because the detached thread may outlive this test's stack if a send blocks;
  // the lambda copies the pointers and the name for the same reason.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto warnings = std::make_shared<std::atomic<int>>(0);
  std::thread([name, done, warnings] {
    ManagerNotifier notifier(Environment(name, 0));
    // The count has to exceed what the socket's queue holds, as nobody calls Next here.
    for (int i = 0; i < 10000; ++i) {
      if (!notifier.Send("WATCHDOG=1").empty()) ++*warnings;
    }
    // Stored after the last send, so once it reads true the warning count is final.
    done->store(true);
  }).detach();  // left behind, blocked, when the sends block
  // Reached only on failure; otherwise the loop ends within about 10 ms of the last send.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done->load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done->load()) << "a send blocked on a manager that reads nothing";
  // Exactly 1 checks both sides: 0 would mean that the queue never filled and the test showed
  // nothing, more would mean repeated warnings.
  EXPECT_EQ(warnings->load(), 1) << "the full queue is said once";
}

}  // namespace
}  // namespace os
}  // namespace trqlogd
