// The real trqlogd against raw records: framing over TCP, bad input from
// clients, many clients at once, stopping, restarting, date rollover.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

#include <filesystem>
#include <map>
#include <set>

#include "service_harness.h"
#include "stats_file.h"

namespace trqlogd_test {
namespace {

// Runs trqlogd with `args` to its end; returns its exit status and output.
int RunToEnd(const std::vector<std::string>& args, std::string* output, const std::string& scratch) {
  std::string out = scratch + "/run.out";
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  int status = trq_test::RunToEnd(TRQLOGD_PATH, args, out);
  *output = ReadFile(out);
#if defined(_WIN32)
  // Written in the C runtime's text mode: each line ends in CR LF there.
  for (size_t at = output->find("\r\n"); at != std::string::npos; at = output->find("\r\n", at)) output->erase(at, 1);
#endif
  return status;
}

// The services database without the service's entry, for a scope.
struct NoServiceEntry {
#if defined(_WIN32)
  explicit NoServiceEntry(const ServiceHarness&) {}
  trq_test::ServiceEntry none{0};
#else
  explicit NoServiceEntry(const ServiceHarness& h) {
    WriteFile(h.root() + "/empty-services", "");
    setenv("TRQ_SERVICES", (h.root() + "/empty-services").c_str(), 1);
  }
#endif
};

TEST(ServiceStartTest, HelpBadOptionsAndMissingServiceEntry) {
  ServiceHarness h;
  std::string out;
  EXPECT_EQ(RunToEnd({"--help"}, &out, h.root()), 0);
  EXPECT_NE(out.find("KTESvorlog"), std::string::npos);
  EXPECT_EQ(RunToEnd({"--keep-files=many"}, &out, h.root()), 2);
  EXPECT_EQ(out, "trqlogd: --keep-files: expected a number of files (0 keeps all): 'many'\nsee trqlogd --help\n");
  EXPECT_EQ(RunToEnd({"--bogus=1"}, &out, h.root()), 2);
  EXPECT_EQ(out, "trqlogd: unknown option '--bogus'\nsee trqlogd --help\n");
  EXPECT_EQ(RunToEnd({"--flush-interval"}, &out, h.root()), 2);
  EXPECT_EQ(out, "trqlogd: option '--flush-interval' needs a value\nsee trqlogd --help\n");
  NoServiceEntry no_entry(h);
  EXPECT_EQ(RunToEnd({}, &out, h.root()), 1);
  EXPECT_NE(out.find("KTESvorlog/tcp is not in the services database"), std::string::npos) << out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.Start()) << h_.Stderr(); }
  ServiceHarness h_;
};

TEST_F(ServiceTest, ListensAtTheRegisteredPortWithItsBytesExchanged) {
  // The services file registers the port with its two bytes exchanged; the
  // service must be at the port.
  Client c(h_.port());
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(h_.Stop(), 0);
  EXPECT_NE(h_.Stderr().find("listening on 127.0.0.1:" + std::to_string(h_.port())), std::string::npos);
}

TEST_F(ServiceTest, RecordsSentOneByteAtATimeArriveWhole) {
  Client slow(h_.port(), /*no_delay=*/true);
  Client fast(h_.port());
  Bytes stream;
  for (int i = 1; i <= 3; ++i) Append(&stream, MakeRecord("ALM", std::to_string(i) + " slow\n"));
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(slow.Send(&stream[i], 1));
    // The other client is not held up by the one that dribbles.
    if (i % 1000 == 0) {
      ASSERT_TRUE(fast.Send(MakeRecord("SYS", "9 fast " + std::to_string(i) + "\n")));
    }
  }
  slow.Close();
  fast.Close();
  EXPECT_EQ(h_.Stop(), 0);
  EXPECT_EQ(h_.Content("ALM"), "1 slow\r\n2 slow\r\n3 slow\r\n");
  EXPECT_EQ(Lines(h_.Content("SYS")).size(), 7u);
}

TEST_F(ServiceTest, WrongLengthEndsOnlyThatConnection) {
  Client bad(h_.port());
  Client good(h_.port());
  Bytes stream = MakeRecord("ALM", "1 before\n");
  Bytes wrong = MakeRecord("ALM", "2 wrong length\n");
  trq::record::PutU16(wrong.data(), 2000);
  Append(&stream, wrong);
  Append(&stream, MakeRecord("ALM", "3 after\n"));
  ASSERT_TRUE(bad.Send(stream));
  EXPECT_TRUE(bad.ClosedByPeer());
  ASSERT_TRUE(good.Send(MakeRecord("ALM", "4 other connection\n")));
  good.Close();
  EXPECT_EQ(h_.Stop(), 0);
  EXPECT_EQ(h_.Content("ALM"), "1 before\r\n4 other connection\r\n");
  std::string err = h_.Stderr();
  EXPECT_NE(err.find("record of length 2000"), std::string::npos) << err;
  EXPECT_NE(err.find("bad-length=1"), std::string::npos) << err;
}

TEST_F(ServiceTest, HostileLogNamesNeverReachTheFileSystem) {
  struct Hostile {
    std::string name;
    std::string refusal;  // as the statistics count it
  };
  std::vector<Hostile> hostile = {
    {"", "name-empty"},
    {"..", "name-dots"},
    {".", "name-dots"},
    {"../x", "name-dots"},
    {"a/b", "name-separator"},
    {"a\\b", "name-separator"},
    {"C:", "name-colon"},
    {"*", "name-wildcard"},
    {"A?", "name-wildcard"},
    {"\x01", "name-control"},
#if defined(_WIN32)
    // What Windows would make a device, a stream or another name of.
    {"CON", "name-reserved"},
    {"nul.txt", "name-reserved"},
    {"COM1", "name-reserved"},
    {"Lpt9.log", "name-reserved"},
    {"AUX .x", "name-reserved"},
    {"A.", "name-trailing"},
    {"A ", "name-trailing"},
    {"A<B", "name-forbidden"},
    {"A|B", "name-forbidden"},
    {"A:stream", "name-colon"},
    {"\\\\?\\C", "name-separator"},
    {"\\\\.\\COM1", "name-separator"},
#else
    // Not text of the code page (UTF-8 here; on Windows these bytes are
    // letters of its ANSI code page).
    {"\xFF\xFE", "name-code-page"},
#endif
  };
  Client c(h_.port());
  std::map<std::string, int> refusals;
  for (const Hostile& name : hostile) {
    ASSERT_TRUE(c.Send(MakeRecord(name.name, "1 evil\n")));
    ++refusals[name.refusal];
  }
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "2 unknown request\n", 7)));
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "3 good\n")));
  c.Close();
  EXPECT_EQ(h_.Stop(), 0);
  // Only the good log has a directory, and nothing went elsewhere.
  EXPECT_EQ(ListDir(h_.root() + "/prod/LOG"), std::vector<std::string>{"ALM"});
  EXPECT_EQ(ListDir(h_.root() + "/prod"), std::vector<std::string>{"LOG"});
  EXPECT_TRUE(ListDir(h_.fallback()).empty());
  EXPECT_EQ(h_.Content("ALM"), "3 good\r\n");
  std::string err = h_.Stderr();
  EXPECT_NE(err.find("log name \"..\" refused (name-dots)"), std::string::npos) << err;
  EXPECT_NE(err.find("log name \"\\x01\" refused (name-control)"), std::string::npos) << err;
  refusals["unknown-request"] = 1;
  refusals["records"] = static_cast<int>(hostile.size()) + 2;
  for (const auto& count : refusals) {
    std::string said = count.first + "=" + std::to_string(count.second);
    EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
  }
}

TEST_F(ServiceTest, ClientThatDiesMidRecordLosesOnlyThatRecord) {
  Bytes stream = MakeRecord("ALM", "1 whole\n");
  Bytes half = MakeRecord("ALM", "2 never whole\n");
  stream.insert(stream.end(), half.begin(), half.begin() + 1000);
  trq_test::InParallel(1, [&](int) {
    Client c(h_.port());
    c.Send(stream);
    return 0;  // ends with the record half sent
  });
  Client other(h_.port());
  ASSERT_TRUE(other.Send(MakeRecord("ALM", "3 other\n")));
  other.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h_.Stop(), 0);
  std::vector<std::string> lines = Lines(h_.Content("ALM"));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"1 whole", "3 other"}));
  EXPECT_NE(h_.Stderr().find("partial-record=1"), std::string::npos) << h_.Stderr();
}

// Records of random bytes (with a valid length, so that each is framed and
// handled) and streams of plain garbage: the service stays up, writes only
// below its directories, and serves the next client.
TEST_F(ServiceTest, RandomRecordsAndGarbageDoNotHurtTheService) {
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  };
  {
    Client c(h_.port());
    for (int i = 0; i < 2000; ++i) {
      Bytes r(trq::record::kSize);
      for (uint8_t& b : r) b = next();
      trq::record::PutU16(r.data(), static_cast<uint16_t>(trq::record::kSize));
      // Mostly short names of letters, dots and slashes, and requests 0 to 3.
      static const char kAlphabet[] = "AB./\\:*?\x01";
      size_t name_length = next() % 9;
      for (size_t k = 0; k < 8; ++k) {
        r[trq::record::kLogNameOffset + k] =
            k < name_length ? static_cast<uint8_t>(kAlphabet[next() % (sizeof kAlphabet - 1)]) : 0;
      }
      trq::record::PutU16(&r[trq::record::kRequestOffset], static_cast<uint16_t>(next() % 4));
      ASSERT_TRUE(c.Send(r));
    }
  }
  for (int i = 0; i < 20; ++i) {
    Client c(h_.port());
    Bytes garbage(1 + next() * 37);
    for (uint8_t& b : garbage) b = next();
    c.Send(garbage);
  }
  Client good(h_.port());
  ASSERT_TRUE(good.Send(MakeRecord("GOOD", "1 still served\n")));
  good.Close();
  EXPECT_EQ(h_.Stop(), 0) << h_.Stderr();
  EXPECT_EQ(h_.Content("GOOD"), "1 still served\r\n");
  EXPECT_EQ(ListDir(h_.root() + "/prod"), std::vector<std::string>{"LOG"});
  for (const std::string& dir : ListDir(h_.root() + "/prod/LOG")) {
    for (char ch : dir) EXPECT_TRUE(ch == 'A' || ch == 'B' || ch == '.' || (ch >= 'C' && ch <= 'Z')) << dir;
  }
}

// 200 clients in 8 processes, 1,000 lines each, all at once: every line is
// stored exactly once and each client's lines keep their order.
TEST_F(ServiceTest, TwoHundredConcurrentClients) {
  constexpr int kProcesses = 8, kClientsPerProcess = 25, kLines = 1000;
  std::vector<int> results = trq_test::InParallel(kProcesses, [&](int p) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kClientsPerProcess; ++c) clients.push_back(std::make_unique<Client>(h_.port()));
    for (auto& c : clients) {
      if (!c->ok()) return 1;
    }
    for (int i = 0; i < kLines; ++i) {
      for (int c = 0; c < kClientsPerProcess; ++c) {
        int id = p * kClientsPerProcess + c;
        if (!clients[c]->Send(MakeRecord("MANY", std::to_string(i) + " client " + std::to_string(id) + "\n"))) {
          return 2;
        }
      }
    }
    return 0;
  });
  EXPECT_EQ(results, std::vector<int>(kProcesses, 0));
  EXPECT_EQ(h_.Stop(), 0);
  std::vector<int> next(kProcesses * kClientsPerProcess, 0);
  size_t count = 0;
  for (const std::string& line : Lines(h_.Content("MANY"))) {
    int seq = -1, id = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%d client %d", &seq, &id), 2) << line;
    ASSERT_TRUE(id >= 0 && id < static_cast<int>(next.size())) << line;
    ASSERT_EQ(seq, next[id]) << "client " << id << " out of order or twice";
    ++next[id];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kProcesses * kClientsPerProcess * kLines));
}

// Records that a client has sent when the stop signal comes are written.
TEST_F(ServiceTest, StopWritesWhatWasSentAndExitsZero) {
  constexpr int kLines = 5000;
  Client c(h_.port());
  Bytes stream;
  for (int i = 0; i < kLines; ++i) Append(&stream, MakeRecord("ALM", std::to_string(i) + " line\n"));
  ASSERT_TRUE(c.Send(stream));
  EXPECT_EQ(h_.Stop(), 0);
  EXPECT_EQ(Lines(h_.Content("ALM")).size(), static_cast<size_t>(kLines));
  EXPECT_NE(h_.Stderr().find("stopped; statistics: connections="), std::string::npos);
}

#if !defined(_WIN32)
TEST_F(ServiceTest, StatisticsOnSigusr1) {
  Client c(h_.port());
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "1 x\n")));
  c.Close();
  // Asked again until the service has handled the record and the close (a
  // loaded machine may take longer than any fixed pause).
  const std::string expected = "trqlogd: statistics: connections=2 open=0 records=1 lines=1 bytes=5";
  std::string err;
  for (int i = 0; i < 200 && err.find(expected) == std::string::npos; ++i) {
    h_.Signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = h_.Stderr();
  }
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(h_.Stop(), 0);
}
#endif

// `trqlogd --stats` follows the service without forwarding: none before
// the start, the counters while it runs, the last ones marked stopped after
// a stop, found through --config as through --state-dir.
TEST(ServiceStatsTest, StatsCommandFollowsTheServiceFromStartToStop) {
  ServiceHarness h;
  std::string out;
  EXPECT_EQ(h.RunStats(&out), 3);
  EXPECT_EQ(out, "trqlogd: no statistics in " + h.state_dir() + ": is trqlogd running with this state directory?\n");

  ASSERT_TRUE(h.Start()) << h.Stderr();
  Client c(h.port());
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "1 x\n")));
  c.Close();
  // The file follows within a second or so; asked again until it shows the
  // record and the close, however loaded the machine.
  const std::string counters = "statistics: connections=2 open=0 records=1 lines=1 bytes=5 ";
  int status = -1;
  for (int i = 0; i < 600 && out.find(counters) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = h.RunStats(&out);
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("trqlogd is running; statistics updated ", 0), 0u) << out;
  EXPECT_NE(out.find("\nstate: running\nstarted: "), std::string::npos) << out;
  EXPECT_NE(out.find(counters), std::string::npos) << out;
  EXPECT_NE(out.find(" rewrites-refused-in-use=0\n"), std::string::npos) << "the whole line: " << out;
  EXPECT_EQ(out.find("collector:"), std::string::npos) << out;
#if !defined(_WIN32)
  struct stat st;
  ASSERT_EQ(stat((h.state_dir() + "/trqlogd.stats").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
#endif

  EXPECT_EQ(h.Stop(), 0);
  const std::string config = h.root() + kSeparator + "trqlogd.conf";
  WriteFile(config, "state-dir = " + h.state_dir() + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--stats", "--state-dir=" + h.state_dir()}, {"--stats", "--config=" + config}}) {
    const std::string run = h.root() + kSeparator + "run.out";
    EXPECT_EQ(trq_test::RunToEnd(TRQLOGD_PATH, args, run), 5) << args[1];
    out = ReadFile(run);
    EXPECT_EQ(out.find("trqlogd stopped at "), 0u) << out;
    EXPECT_NE(out.find("state: stopped"), std::string::npos) << out;
    EXPECT_NE(out.find(counters), std::string::npos) << out;
  }
}

// What the command makes of a file that no running service keeps: its
// status and its one line on standard error.
TEST(ServiceStatsTest, StatsCommandOnStaleDamagedAndUnreadableFiles) {
  ServiceHarness h;
  const std::string file = h.state_dir() + kSeparator + trqlogd::kStatsFileName;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  trqlogd::StatsSnapshot old;
  old.started_ms = now_ms - 7200000;
  old.updated_ms = now_ms - 3600000;
  old.counters = "connections=1";
  const std::string text = trqlogd::FormatSnapshot(old);
  struct Case {
    const char* what;
    std::string content;  // empty: a directory in the file's place
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"stale", text, 4,
       "trqlogd: the service seems not to be running; the last statistics are from " +
           trqlogd::UtcTime(old.updated_ms)},
      {"cut", text.substr(0, text.size() / 2), 1, "trqlogd: the statistics file "},
      {"unreadable", "", 1, "trqlogd: cannot read the statistics: "},
  };
  std::filesystem::create_directories(h.state_dir());
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(file, ignored);
    if (c.content.empty()) {
      std::filesystem::create_directory(file);
    } else {
      WriteFile(file, c.content);
    }
    std::string out;
    EXPECT_EQ(h.RunStats(&out), c.status) << c.what << ": " << out;
    EXPECT_NE(out.find(c.err), std::string::npos) << c.what << ": " << out;
    if (c.status == 1) {
      EXPECT_EQ(out.find("state:"), std::string::npos) << c.what << ": nothing of the file is shown: " << out;
    }
  }
}

#if !defined(_WIN32)
// With neither --state-dir nor --config, --stats reads the installed
// service's state directory (the systemd unit's, for which
// TRQ_TEST_UNIT_STATE_DIR stands in here) where it is a directory, else the
// default; standard error says which, standard output keeps its form.
TEST(ServiceStatsTest, StatsCommandWithoutADirectoryFindsTheInstalledService) {
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  EXPECT_EQ(h.Stop(), 0);  // stopped: the file stays as it is
  std::string named;
  EXPECT_EQ(h.RunStats(&named), 5) << named;
  setenv("XDG_STATE_HOME", (h.root() + "/home-state").c_str(), 1);
  const std::string console_default = h.root() + "/home-state/trqlogd/state";
  const std::string no_file = "trqlogd: no statistics in " + console_default +
                              ": is trqlogd running with this state directory?\n";
  const std::string a_file = h.root() + "/a-file";
  WriteFile(a_file, "");
  const std::string config = h.root() + "/no-state-dir.conf";
  WriteFile(config, "threads = 1\n");
  struct Case {
    const char* what;
    std::string unit_dir;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"the unit's directory", h.state_dir(), {"--stats"}, 5,
       "trqlogd: statistics of the installed service (its state directory " + h.state_dir() + ", the systemd unit's)\n"},
      {"no unit's directory", h.root() + "/none", {"--stats"}, 3,
       "trqlogd: statistics of the state directory " + console_default + " (no installed service found)\n" + no_file},
      {"a file in its place", a_file, {"--stats"}, 3,
       "trqlogd: statistics of the state directory " + console_default + " (no installed service found)\n" + no_file},
      {"--config without a state directory", h.state_dir(), {"--stats", "--config=" + config}, 3, no_file},
  };
  for (const Case& c : cases) {
    setenv("TRQ_TEST_UNIT_STATE_DIR", c.unit_dir.c_str(), 1);
    const std::string out_path = h.root() + "/stats.out", err_path = h.root() + "/stats.err";
    remove(out_path.c_str());
    remove(err_path.c_str());
    trq_test::Program stats;
    ASSERT_TRUE(stats.Start(TRQLOGD_PATH, c.args, out_path, err_path)) << c.what;
    bool exited = false;
    int status = -1;
    ASSERT_TRUE(stats.Wait(&exited, &status)) << c.what;
    EXPECT_TRUE(exited) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(ReadFile(err_path), c.err) << c.what;
    const std::string out = ReadFile(out_path);
    if (c.status == 5) {
      // The same statistics as with the directory named, but for the age
      // in the first line.
      EXPECT_EQ(out.substr(out.find('\n')), named.substr(named.find('\n'))) << c.what;
    } else {
      EXPECT_EQ(out, "") << c.what;
    }
  }
  unsetenv("TRQ_TEST_UNIT_STATE_DIR");
  unsetenv("XDG_STATE_HOME");
}
#endif

TEST_F(ServiceTest, RestartBetweenTwoRunsOfWritersLosesNothing) {
  auto write = [&](int from) {
    Client c(h_.port());
    for (int i = from; i < from + 1000; ++i) ASSERT_TRUE(c.Send(MakeRecord("ALM", std::to_string(i) + " x\n")));
  };
  write(0);
  EXPECT_EQ(h_.Stop(), 0);
  ASSERT_TRUE(h_.Start());
  write(1000);
  EXPECT_EQ(h_.Stop(), 0);
  std::vector<std::string> lines = Lines(h_.Content("ALM"));
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[i], std::to_string(i) + " x");
  EXPECT_EQ(h_.Files("ALM").size(), 1u);  // the same day goes on in the same file
}

TEST(ServiceClockTest, DateChangeWhileRunningStartsTheNextGeneration) {
  // A clock that stands 1.5 seconds before local midnight.
  time_t now = time(nullptr);
  struct tm local;
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  time_t midnight = mktime(&local);
  long long offset = static_cast<long long>(midnight - now) - 2;
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--clock-offset=" + std::to_string(offset)}));
  Client c(h.port());
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "1 before midnight\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "2 after midnight\n")));
  c.Close();
  EXPECT_EQ(h.Stop(), 0);
  std::vector<std::string> files = h.Files("ALM");
  ASSERT_EQ(files.size(), 2u);
  char day[16];
  strftime(day, sizeof day, "%Y%m%d", &local);
  EXPECT_EQ(files[1], std::string("ALM2-") + day + ".log");
  EXPECT_EQ(ReadFile(h.log_dir("ALM") + "/" + files[1]), "2 after midnight\r\n");
}

TEST(ServiceFallbackTest, LinesOfAnUnconfiguredProductGoToTheFallback) {
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--product=NOPROD"}));
  Client c(h.port());
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "1 kept\n")));
  c.Close();
  EXPECT_EQ(h.Stop(), 0);
  std::vector<std::string> files = h.Files("ALM", h.fallback() + "/ALM");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(h.fallback() + "/ALM/" + files[0]), "1 kept\r\n");
  EXPECT_NE(h.Stderr().find("its directory cannot be resolved"), std::string::npos) << h.Stderr();
}

#if !defined(_WIN32)
// Off Windows the registry is a store file, which may be missing.
TEST(ServiceFallbackTest, AStoreThatIsNotThereIsNamedAndNotMade) {
  ServiceHarness h;
  const std::string missing = h.root() + "/typo.db";
  setenv("TRQ_REGISTRY", missing.c_str(), 1);
  ASSERT_TRUE(h.Start());
  Client c(h.port());
  ASSERT_TRUE(c.Send(MakeRecord("ALM", "1 kept\n")));
  c.Close();
  EXPECT_EQ(h.Stop(), 0);
  EXPECT_EQ(h.Files("ALM", h.fallback() + "/ALM").size(), 1u);
  EXPECT_NE(h.Stderr().find("the registry store " + missing + " does not exist"), std::string::npos) << h.Stderr();
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the service made the store";
}
#endif

}  // namespace
}  // namespace trqlogd_test
