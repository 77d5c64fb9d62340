// trqlogd.exe forwards over RELP to a real collector: a private rsyslog on
// Linux, started by forward_wine_test.sh, which runs this program under
// Wine. Writer processes write numbered lines through the DLL; every line
// arrives once, in each writer's order, and every message read as RFC 5424
// matches the stored record field by field.
#include <winsock2.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/record_fields.h"
#include "forward_syslog_parse.h"
#include "gtest/gtest.h"
#include "service_harness.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 750;
constexpr char kLog[] = "FWD";

std::vector<std::string> SplitAtLf(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  return out;
}

// The #WRITER:SEQ# marker of a stored record or a message; empty if none.
std::string MarkerIn(const std::string& line) {
  size_t a = line.find(",#");
  size_t b = a == std::string::npos ? a : line.find('#', a + 2);
  return b == std::string::npos ? std::string() : line.substr(a + 1, b - a);
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string ThisHostName() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(WindowsForwarding, EveryLineArrivesOnceOverRelpWithItsFields) {
  const char* port = getenv("TRQ_TEST_RELP_PORT");
  const char* received = getenv("TRQ_TEST_RELP_FILE");
  if (port == nullptr || received == nullptr) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the collector";
  const size_t total = size_t{kWriters} * kLinesPerWriter;
  auto distinct = [&] {
    std::set<std::string> seen;
    for (const std::string& line : SplitAtLf(ReadFile(received))) seen.insert(MarkerIn(line));
    seen.erase(std::string());
    return seen.size();
  };

  ServiceHarness service;
  ASSERT_TRUE(service.Start({std::string("--forward=relp://127.0.0.1:") + port,
                             "--state-dir=" + service.root() + "\\state", "--forward-backoff-max=1000"}))
      << service.Stderr();
  std::vector<std::unique_ptr<trq_test::Program>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back(new trq_test::Program);
    ASSERT_TRUE(writers.back()->Start("trqlogd_forward_writer.exe",
                                      {std::to_string(w), std::to_string(kLinesPerWriter)}, "",
                                      service.root() + "\\writer.err"));
  }
  for (auto& writer : writers) {
    bool exited = false;
    int status = -1;
    ASSERT_TRUE(writer->Wait(&exited, &status));
    EXPECT_TRUE(exited && status == 0) << status << ": " << ReadFile(service.root() + "\\writer.err");
  }
  EXPECT_TRUE(WaitUntil([&] { return distinct() >= total; }, 300)) << distinct() << " of " << total << " arrived\n"
                                                                   << service.Stderr();
  EXPECT_EQ(service.Stop(), 0) << service.Stderr();

  std::map<std::string, std::string> stored;
  for (const std::string& line : Lines(service.Content(kLog))) {
    if (!MarkerIn(line).empty()) stored[MarkerIn(line)] = line;
  }
  ASSERT_EQ(stored.size(), total);
  const std::string host = ThisHostName();
  std::map<std::string, int> times_arrived;
  std::vector<int> next(kWriters, 0);
  size_t out_of_order = 0;
  for (const std::string& line : SplitAtLf(ReadFile(received))) {
    SyslogMessage m;
    std::string why;
    ASSERT_TRUE(ParseSyslog(line, &m, &why)) << why << ": " << line;
    auto it = stored.find(MarkerIn(m.msg));
    ASSERT_TRUE(it != stored.end() && it->second == m.msg) << "not a stored record: " << line;
    std::vector<trq_tools::Field> f = trq_tools::Fields(m.msg);
    auto field = [&f](const char* name) { return *trq_tools::FieldValue(f, name); };
    const std::string time = field("time");
    const std::string stamp = time.substr(0, 4) + "-" + time.substr(5, 2) + "-" + time.substr(8, 2) + "T" +
                              time.substr(11, 8) + time.substr(time.size() - 6);
    const std::map<std::string, std::string> params = {{"log", kLog},
                                                       {"code", field("code")},
                                                       {"source", field("source")},
                                                       {"line", field("line")}};
    EXPECT_EQ(m.pri, 16 * 8 + 5) << line;  // local0, notice for EVENT
    EXPECT_EQ(m.hostname, host);
    EXPECT_EQ(m.app, "trqlogd_forward_writer") << line;  // the program's name without its .exe
    EXPECT_EQ(m.procid, field("process"));
    EXPECT_EQ(m.msgid, "EVENT");
    EXPECT_EQ(m.timestamp, stamp) << line;
    EXPECT_EQ(m.params, params) << line;
    EXPECT_TRUE(m.bom);
    if (times_arrived[it->first]++ > 0) continue;
    int writer = -1, seq = -1;
    sscanf(it->first.c_str(), "#%d:%d#", &writer, &seq);
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << line;
    if (seq != next[writer]) ++out_of_order;
    next[writer] = seq + 1;
  }
  size_t missing = 0, duplicates = 0;
  for (const auto& s : stored) {
    missing += times_arrived.count(s.first) == 0 ? 1 : 0;
    duplicates += times_arrived.count(s.first) != 0 ? times_arrived[s.first] - 1 : 0;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(out_of_order, 0u);
}

}  // namespace
}  // namespace trqlogd_test
