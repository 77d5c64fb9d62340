// The settings read again while the real trqlogd runs (SIGHUP): forwarding
// targets that follow the configuration file, a file that is refused as a
// whole (the running settings stay, shown by a target that keeps
// receiving), retention and the connection limit applied at once, and no
// connection closed by any of it.
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keeping_collector.h"
#include "suite/service_fixture.h"

namespace trqlogd_test {
namespace {

using trq_suite::Counter;
using trq_suite::Statistics;
using trq_suite::WaitFor;

constexpr char kLog[] = "RLD";

// A line of `tag` with the number `n` as its marker, as the library
// formats a record (the forwarder takes the time and the level from it).
std::string Line(const std::string& tag, int n) {
  return "2027/01/01 00:00:00 +00:00,EVENT,0x00000001,#" + tag + ":" + std::to_string(n) +
         "#,app:1:s.cpp:1,\"reloaded line\"";
}

class ServiceReload : public ::testing::Test {
 protected:
  std::string config() const { return service_.root() + "/trqlogd.conf"; }
  static std::string Url(const KeepingCollector& c) { return "tcp://127.0.0.1:" + std::to_string(c.port()); }
  static std::string Forward(const KeepingCollector& c) { return "forward = " + Url(c) + "\n"; }

  bool Start(const std::string& file) {
    WriteFile(config(), file);
    return service_.Start({"--config=" + config(), "--forward-backoff-max=500"});
  }
  // SIGHUP, then the diagnostic that ends the reload ("reloaded ..." or
  // "reload refused ..."), or empty when none came within the bound.
  std::string Reload() {
    const std::string before = service_.Stderr();
    const size_t done = Occurrences(before, "reloaded ") + Occurrences(before, "reload refused");
    service_.Signal(SIGHUP);
    std::string err;
    const bool ended = WaitFor(
        [&] {
          err = service_.Stderr();
          return Occurrences(err, "reloaded ") + Occurrences(err, "reload refused") > done &&
                 err.find('\n', before.size()) != std::string::npos;
        },
        20);
    return ended ? err.substr(before.size()) : std::string();
  }
  // Sends lines 0 .. count - 1 of `tag` on `client`.
  static void Send(Client& client, const std::string& tag, int count) {
    for (int n = 0; n < count; ++n) ASSERT_TRUE(client.Send(MakeRecord(kLog, Line(tag, n)))) << tag << " " << n;
  }
  static size_t Arrived(KeepingCollector& c, const std::string& tag, int count) {
    return Markers(c.Messages(), tag, count).size();
  }

  // What a wait for lines allows: generous against a loaded machine, and
  // bounded.
  static constexpr double kWaitSeconds = 60;
  ServiceHarness service_;
};

// The file names another collector: the new one receives every line (the
// log's files from the oldest), the old one stops and keeps its positions
// and gets nothing sent after the reload, and the writer's connection is
// the one it had. The same file once more changes nothing.
TEST_F(ServiceReload, ForwardTargetsFollowTheFile) {
  KeepingCollector first, second;
  ASSERT_TRUE(Start(Forward(first))) << service_.Stderr();
  Client client(service_.port());
  ASSERT_TRUE(client.ok());
  Send(client, "a", 100);
  ASSERT_TRUE(WaitFor([&] { return Arrived(first, "a", 100) == 100; }, kWaitSeconds)) << service_.Stderr();
  const long connections = Counter(Statistics(service_), "connections");

  WriteFile(config(), Forward(second));
  const std::string said = Reload();
  EXPECT_NE(said.find("reloaded " + config() + ": forward +" + Url(second) + ", -" + Url(first)), std::string::npos)
      << said;
  Send(client, "b", 100);
  EXPECT_TRUE(
      WaitFor([&] { return Arrived(second, "a", 100) == 100 && Arrived(second, "b", 100) == 100; }, kWaitSeconds))
      << Arrived(second, "a", 100) << " and " << Arrived(second, "b", 100) << " of 100 each\n"
      << service_.Stderr();
  EXPECT_EQ(Arrived(first, "b", 100), 0u);
  std::string positions = "forward-";
  for (char c : Url(first)) positions.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
  EXPECT_NE(ReadFile(service_.state_dir() + "/" + positions + ".positions").find(kLog), std::string::npos);

  // The same file again: nothing changes, and the collector named before
  // and after keeps its connection (it is not connected again).
  const std::string connected = "forward " + Url(second) + ": connected";
  EXPECT_EQ(Occurrences(service_.Stderr(), connected), 1u) << service_.Stderr();
  EXPECT_NE(Reload().find("reloaded " + config() + ": nothing changed"), std::string::npos) << service_.Stderr();
  Send(client, "c", 100);
  EXPECT_TRUE(WaitFor([&] { return Arrived(second, "c", 100) == 100; }, kWaitSeconds)) << service_.Stderr();
  EXPECT_EQ(Occurrences(service_.Stderr(), connected), 1u) << service_.Stderr();

  const std::string statistics = Statistics(service_);
  EXPECT_EQ(Counter(statistics, "reloads"), 2) << statistics;
  EXPECT_EQ(Counter(statistics, "connections"), connections) << statistics;
  EXPECT_EQ(Counter(statistics, "open"), 1) << statistics;
  EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
}

// A file that is wrong anywhere, or that cannot be read, is refused whole:
// the diagnostic names the file and the line, the valid lines before the
// wrong one change nothing (the running collector keeps receiving, the one
// they name gets nothing), and a good file is taken afterwards.
TEST_F(ServiceReload, AWrongFileIsRefusedWholeAndTheRunningSettingsStay) {
  KeepingCollector running, named;
  ASSERT_TRUE(Start(Forward(running))) << service_.Stderr();
  Client client(service_.port());
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* name;
    std::string file;  // empty: the file is removed
    std::string said;
  };
  const Case cases[] = {
      {"a bad value on line 3", Forward(named) + "keep-files = 3\nmax-file-size = 10Q\n",
       config() + ":3: max-file-size: expected a size"},
      {"no equals sign on line 2", Forward(named) + "keep-files 3\n", config() + ":2: expected name = value"},
      {"an unknown name on line 4", Forward(named) + "\n# a comment\nkeep-filez = 3\n",
       config() + ":4: unknown setting 'keep-filez'"},
      {"a certificate without its key", Forward(named) + "forward-cert = /x.pem\n", "forward-cert and forward-key"},
      {"the file removed", "", "cannot read the configuration file " + config()},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) {
      remove(config().c_str());
    } else {
      WriteFile(config(), c.file);
    }
    const std::string said = Reload();
    EXPECT_NE(said.find("reload refused, the settings stay as they were: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    const std::string tag = "r" + std::to_string(round++);
    Send(client, tag, 50);
    EXPECT_TRUE(WaitFor([&] { return Arrived(running, tag, 50) == 50; }, kWaitSeconds)) << service_.Stderr();
  }
  EXPECT_TRUE(named.Messages().empty());
  std::string statistics = Statistics(service_);
  EXPECT_EQ(Counter(statistics, "reloads"), 0) << statistics;
  EXPECT_EQ(Counter(statistics, "reloads-refused"), static_cast<long>(std::size(cases))) << statistics;

  WriteFile(config(), Forward(running) + Forward(named));
  const std::string said = Reload();
  EXPECT_NE(said.find("reloaded " + config() + ": forward +" + Url(named)), std::string::npos) << said;
  EXPECT_TRUE(WaitFor([&] { return Arrived(named, "r0", 50) == 50; }, kWaitSeconds)) << service_.Stderr();
  statistics = Statistics(service_);
  EXPECT_EQ(Counter(statistics, "reloads"), 1) << statistics;
  EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
}

// Retention by a lowered keep-files takes the files beyond it at the
// reload, not at the log's next new file; what needs a restart keeps its
// running value and says so, and the rest of the file applies.
TEST_F(ServiceReload, RetentionAppliesAtOnceAndWhatNeedsARestartIsSaid) {
  ASSERT_TRUE(Start("max-file-size = 2K\nthreads = 2\n")) << service_.Stderr();
  {
    Client client(service_.port());
    ASSERT_TRUE(client.ok());
    Send(client, "a", 300);
  }
  // Every line stored: no file comes after the ones listed here.
  ASSERT_TRUE(WaitFor([&] { return Markers(Lines(service_.Content(kLog)), "a", 300).size() == 300; }, kWaitSeconds))
      << service_.Stderr();
  const std::vector<std::string> files = service_.Files(kLog);
  ASSERT_GE(files.size(), 8u);

  WriteFile(config(), "max-file-size = 2K\nthreads = 3\nkeep-files = 3\n");
  const std::string said = Reload();
  EXPECT_NE(said.find("threads 2 -> 3 needs a restart"), std::string::npos) << said;
  EXPECT_NE(said.find("reloaded " + config() + ": keep-files (default) -> 3"), std::string::npos) << said;
  EXPECT_EQ(said.find("threads", said.find("reloaded ")), std::string::npos) << said;
  // Retention's removals happen before the reload is said.
  const std::vector<std::string> kept = service_.Files(kLog);
  EXPECT_EQ(kept, std::vector<std::string>(files.end() - 3, files.end()));
  EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
}

// A lowered connection limit closes no open connection: the ones open go
// on, a new one waits in the listen queue until the open ones fall below
// the limit, and then its line is stored.
TEST_F(ServiceReload, ALoweredConnectionLimitClosesNothingAndNewOnesWait) {
  ASSERT_TRUE(Start("")) << service_.Stderr();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(service_.port()));
    ASSERT_TRUE(open.back()->ok());
    Send(*open.back(), "o" + std::to_string(i), 1);
  }
  ASSERT_TRUE(WaitFor([&] { return Counter(Statistics(service_), "open") == 3; }, kWaitSeconds));

  WriteFile(config(), "max-connections = 2\n");
  const std::string said = Reload();
  EXPECT_NE(said.find("max-connections (default) -> 2"), std::string::npos) << said;
  Client waiting(service_.port());
  ASSERT_TRUE(waiting.ok());
  Send(waiting, "w", 1);
  EXPECT_TRUE(WaitFor([&] { return Counter(Statistics(service_), "connection-limit-reached") == 1; }, kWaitSeconds))
      << service_.Stderr();
  for (int i = 0; i < 3; ++i) Send(*open[static_cast<size_t>(i)], "p" + std::to_string(i), 1);
  const std::string statistics = Statistics(service_);
  EXPECT_EQ(Counter(statistics, "open"), 3) << statistics;
  auto stored = [&](const std::string& tag) { return Markers(Lines(service_.Content(kLog)), tag, 1).size() == 1; };
  EXPECT_TRUE(WaitFor([&] { return stored("p0") && stored("p1") && stored("p2"); }, kWaitSeconds));
  EXPECT_FALSE(stored("w"));
  open.resize(1);  // two closed: one open, below the limit of 2
  EXPECT_TRUE(WaitFor([&] { return stored("w"); }, kWaitSeconds)) << service_.Stderr();
  EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
}

}  // namespace
}  // namespace trqlogd_test
