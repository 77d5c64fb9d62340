// The server in this process, stopped from another thread as a service
// manager stops it: Run writes what the connections had sent and returns
// 0, and the caller hears how the stop goes.
#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_client.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::DrainProgress;

// A server on a free loopback port whose logs go below a temporary
// directory, run on a thread of its own.
class ServerStopTest : public ::testing::Test {
 protected:
  static trqlogd::Settings SettingsBelow(const TempDir& dir) {
    trqlogd::Settings s;
    s.fallback_dir = dir.native() + "/fallback";
    s.threads = 2;
    return s;
  }

  bool Listen() {
    port_ = trq_test::FreeLoopbackPort();
    return server_.Listen(htons(port_));
  }
  void RunInThread() {
    run_ = std::thread([this] { result_ = server_.Run([this](const DrainProgress& p) { reports_.push_back(p); }); });
  }
  // Stops the server from a thread that is neither the test's nor Run's.
  void StopFromAnotherThread() {
    std::thread([this] { server_.RequestStop(); }).join();
    run_.join();
  }
  size_t StoredLines(const std::string& log) const {
    size_t n = 0;
    for (const std::string& name : ListDir(dir_.native() + "/" + log)) {
      std::string content = ReadFile(dir_.native() + "/" + log + "/" + name);
      for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2)) ++n;
    }
    return n;
  }
  // The reports as Run gave them: only the last says done, the time runs
  // on, the connections only go.
  void ExpectWellFormedReports() const {
    ASSERT_FALSE(reports_.empty());
    EXPECT_TRUE(reports_.back().done);
    EXPECT_EQ(reports_.back().open_connections, 0u);
    for (size_t i = 0; i < reports_.size(); ++i) {
      EXPECT_EQ(reports_[i].limit_ms, 5000) << i;
      if (i + 1 < reports_.size()) {
        EXPECT_FALSE(reports_[i].done) << i;
      }
      if (i > 0) {
        EXPECT_GE(reports_[i].elapsed_ms, reports_[i - 1].elapsed_ms) << i;
        EXPECT_LE(reports_[i].open_connections, reports_[i - 1].open_connections) << i;
      }
    }
  }

  TempDir dir_;
  trqlogd::Settings settings_ = SettingsBelow(dir_);
  trqlogd::Stats stats_;
  trqlogd::LogFiles files_{settings_, stats_, [this](const std::string& log, std::string* out, std::string*) {
                             *out = dir_.native() + "/" + log;
                             return true;
                           }};
  trqlogd::Server server_{settings_, files_, stats_};
  uint16_t port_ = 0;
  std::thread run_;
  std::atomic<int> result_{-1};
  std::vector<DrainProgress> reports_;  // Run's thread writes, the test reads after the join
};

TEST_F(ServerStopTest, RequestStopDrainsAnOpenConnectionAndReports) {
  constexpr int kLines = 2000;
  ASSERT_TRUE(Listen());
  RunInThread();
  Client client(port_);
  ASSERT_TRUE(client.ok());
  Bytes stream;
  for (int i = 0; i < kLines; ++i) Append(&stream, MakeRecord("ALM", std::to_string(i) + " line\n"));
  ASSERT_TRUE(client.Send(stream));
  // The connection stays open: the stop must read it to its end itself.
  StopFromAnotherThread();
  EXPECT_EQ(result_.load(), 0);
  EXPECT_EQ(StoredLines("ALM"), static_cast<size_t>(kLines));
  ExpectWellFormedReports();
  // The first report comes once accepting has stopped, with the open
  // connection still to read.
  EXPECT_EQ(reports_.front().open_connections, 1u);
  EXPECT_FALSE(reports_.front().done);
}

TEST_F(ServerStopTest, StopAskedBeforeRunEndsItsFirstRound) {
  ASSERT_TRUE(Listen());
  server_.RequestStop();
  RunInThread();
  run_.join();
  EXPECT_EQ(result_.load(), 0);
  ExpectWellFormedReports();
}

}  // namespace
}  // namespace trqlogd_test
