// The statistics file: what the service writes, when it writes it, and what
// `trqlogd --stats` makes of every kind of file it may find.
#include "stats_file.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#  include <errno.h>
#  include <fcntl.h>
#  include <string.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include <math.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "diag.h"
#include "temp_dir.h"

namespace trqlogd {
namespace {

constexpr int64_t kNoon = 1798113600000;  // 2026-12-24T12:00:00.000Z

forward::CollectorStatus Collector(const std::string& url) {
  forward::CollectorStatus c;
  c.url = url;
  c.connected = true;
  c.sent = 1200;
  c.safe = 1100;
  c.behind_lines = 5000000;
  c.lines_estimated = true;
  c.behind_bytes = 700000000;
  c.reconnects = 2;
  c.rewrites_refound = 1;
  return c;
}

StatsSnapshot Sample() {
  StatsSnapshot s;
  s.started_ms = kNoon - 3600000;
  s.updated_ms = kNoon;
  s.counters = "connections=3 open=1 records=7";
  s.collectors = {Collector("relp://logs.plant:2514"), Collector("tcp://relay:514")};
  s.collectors[1].connected = false;
  s.collectors[1].lines_estimated = false;
  s.collectors[1].last_error = "connect to relay:514: Connection refused";
  return s;
}

TEST(StatsFileTest, FormatIsReadableAndReadsBack) {
  const std::string text = FormatSnapshot(Sample());
  EXPECT_EQ(text,
            "trqlogd statistics\n"
            "state: running\n"
            "started: 2026-12-24T11:00:00.000Z\n"
            "updated: 2026-12-24T12:00:00.000Z\n"
            "statistics: connections=3 open=1 records=7\n"
            "collector: relp://logs.plant:2514\n"
            "  connected: yes\n"
            "  sent: 1200\n"
            "  acknowledged: 1100\n"
            "  behind-lines: ~5000000\n"
            "  behind-bytes: 700000000\n"
            "  reconnects: 2\n"
            "  refound: 1\n"
            "  last-error:\n"
            "collector: tcp://relay:514\n"
            "  connected: no\n"
            "  sent: 1200\n"
            "  acknowledged: 1100\n"
            "  behind-lines: 5000000\n"
            "  behind-bytes: 700000000\n"
            "  reconnects: 2\n"
            "  refound: 1\n"
            "  last-error: connect to relay:514: Connection refused\n"
            "complete: yes\n");
  StatsSnapshot back;
  std::string why;
  ASSERT_TRUE(ParseSnapshot(text, &back, &why)) << why;
  EXPECT_EQ(FormatSnapshot(back), text);
  EXPECT_TRUE(back.collectors[0].lines_estimated);
  EXPECT_FALSE(back.collectors[1].connected);
}

// An error text is the one value that comes from outside (a peer, a TLS
// library): it stays one line of printable text (controls escaped as the
// diagnostics escape them, an escaped text kept as it is), never brings a
// PEM body along, and is bounded, cut at the start of a character with a
// marker.
TEST(StatsFileTest, ValuesStayOneSafeLine) {
  struct Case {
    const char* what;
    std::string error;
    std::string shown;
  };
  const std::string long_text = std::string(kMaxValueBytes - 1, 'a') + "\xC3\xA4" + "tail";
  const Case cases[] = {
      {"line breaks", "first\nsecond\r\tthird", "first\\nsecond\\r\\tthird"},
      {"escape, bell, C1 CSI, a byte of no character",
       "a\x1b[2Jb\x07"
       "c\xC2\x9B"
       "31md\x9B",
       "a\\x1b[2Jb\\x07c\\xc2\\x9b31md\\x9b"},
      {"already escaped, a path", "rsp 500 \\x1b in C:\\state", "rsp 500 \\x1b in C:\\state"},
      {"PEM body", "bad key file k.pem: -----BEGIN PRIVATE KEY-----\nMIIE...", "bad key file k.pem: "},
      {"long, cut before a split character", long_text,
       std::string(kMaxValueBytes - (sizeof trqlogd::kCutMarker - 1), 'a') + trqlogd::kCutMarker},
  };
  for (const Case& c : cases) {
    StatsSnapshot s = Sample();
    s.collectors[0].last_error = c.error;
    StatsSnapshot back;
    std::string why;
    ASSERT_TRUE(ParseSnapshot(FormatSnapshot(s), &back, &why)) << c.what << ": " << why;
    EXPECT_EQ(back.collectors[0].last_error, c.shown) << c.what;
  }
}

TEST(StatsFileTest, TimesReadBackExactlyAndNothingElse) {
  for (int64_t ms : {int64_t{0}, kNoon, kNoon + 999, int64_t{951782400123} /* 2000-02-29 */}) {
    int64_t back = -1;
    ASSERT_TRUE(ParseUtcTime(UtcTime(ms), &back)) << UtcTime(ms);
    EXPECT_EQ(back, ms);
  }
  int64_t ignored = 0;
  for (const char* bad : {"", "2026-12-24T12:00:00.000", "2026-02-30T12:00:00.000Z", "2026-12-24T24:00:00.000Z",
                          "2026-12-24 12:00:00.000Z", "2026-12-24T12:00:00.00xZ", "+026-12-24T12:00:00.000Z"}) {
    EXPECT_FALSE(ParseUtcTime(bad, &ignored)) << bad;
  }
}

class StatsReportTest : public ::testing::Test {
 protected:
  std::string dir() const { return temp_.native(); }
  std::string path() const { return temp_.native() + "/" + kStatsFileName; }
  void Put(const std::string& text) { trq_test::WriteFile(path(), text); }
  trq_test::TempDir temp_;
};

// What the command says, and its status, for each kind of file it finds.
TEST_F(StatsReportTest, EachKindOfFileGetsItsVerdict) {
  StatsSnapshot stopped = Sample();
  stopped.stopped = true;
  struct Case {
    const char* what;
    std::string content;  // empty: no file
    int64_t now;
    StatsVerdict verdict;
    int status;
    std::string out_begins, err_begins;
  };
  const std::string body = FormatSnapshot(Sample());
  const std::string shown = body.substr(body.find('\n') + 1, body.rfind("complete: yes\n") - body.find('\n') - 1);
  const Case cases[] = {
      {"fresh", body, kNoon + 400, StatsVerdict::kFresh, 0,
       "trqlogd is running; statistics updated 0.4 s ago\n" + shown, ""},
      {"fresh, from a clock a little ahead", body, kNoon - 2000, StatsVerdict::kFresh, 0,
       "trqlogd is running; statistics updated 0.0 s ago\n", ""},
      {"at the stale bound", body, kNoon + kStaleMs, StatsVerdict::kFresh, 0, "trqlogd is running", ""},
      {"far ahead of this clock", body, kNoon - kStaleMs - 1000, StatsVerdict::kStale, 4, shown,
       "the service seems not to be running; the last statistics are from 2026-12-24T12:00:00.000Z, 16.0 s ahead of this "
       "clock"},
      {"stale", body, kNoon + 42000, StatsVerdict::kStale, 4, shown,
       "the service seems not to be running; the last statistics are from 2026-12-24T12:00:00.000Z, 42.0 s ago"},
      {"stopped, however old", FormatSnapshot(stopped), kNoon + 86400000, StatsVerdict::kStopped, 5,
       "trqlogd stopped at 2026-12-24T12:00:00.000Z, 86400.0 s ago; its last statistics:\nstate: stopped\n", ""},
      {"missing", "", kNoon, StatsVerdict::kMissing, 3, "",
       "no statistics in " + dir() + ": is trqlogd running with this state directory?"},
      {"another file", "[Unit]\nDescription=x\n", kNoon, StatsVerdict::kDamaged, 1, "",
       "the statistics file " + path() + " is damaged (line 1: not a statistics file of trqlogd)"},
      {"a line out of place", "trqlogd statistics\nupdated: 2026-12-24T12:00:00.000Z\n", kNoon, StatsVerdict::kDamaged,
       1, "", "the statistics file " + path() + " is damaged (line 2: expected state)"},
      {"a bad count", std::string(body).replace(body.find("sent: 1200"), 10, "sent: 12x0"), kNoon,
       StatsVerdict::kDamaged, 1, "", "the statistics file " + path() + " is damaged (line 8: sent is not a number)"},
      {"more after the end", body + "state: running\n", kNoon, StatsVerdict::kDamaged, 1, "",
       "the statistics file " + path() + " is damaged (line 25: more after \"complete: yes\")"},
      {"too large", std::string(kMaxStatsFileBytes + 1, 'x'), kNoon, StatsVerdict::kDamaged, 1, "",
       path() + " is no statistics file of trqlogd"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove(path(), ignored);
    if (!c.content.empty()) Put(c.content);
    const StatsReport r = ReadStatsReport(dir(), c.now);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(StatsExitStatus(r.verdict), c.status) << c.what;
    EXPECT_EQ(r.out.compare(0, c.out_begins.size(), c.out_begins), 0) << c.what << ":\n" << r.out;
    EXPECT_EQ(r.err.compare(0, c.err_begins.size(), c.err_begins), 0) << c.what << ":\n" << r.err;
    if (c.out_begins.empty()) {
      EXPECT_EQ(r.out, "") << c.what;
    }
    if (c.err_begins.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    }
  }
}

// A file cut anywhere (a full disk, a copy cut short) is damaged, never
// shown in part.
TEST_F(StatsReportTest, FileCutAnywhereIsDamaged) {
  const std::string body = FormatSnapshot(Sample());
  for (size_t length = 0; length < body.size(); ++length) {
    Put(body.substr(0, length));
    const StatsReport r = ReadStatsReport(dir(), kNoon);
    ASSERT_EQ(r.verdict, StatsVerdict::kDamaged) << length;
    EXPECT_EQ(r.out, "") << length;
    EXPECT_NE(r.err.find(" is damaged ("), std::string::npos) << length << ": " << r.err;
  }
}

TEST_F(StatsReportTest, UnreadableFileIsSaidSo) {
  // Something that is no file at the file's name: no reading it, on any
  // system and for any user.
  std::filesystem::create_directory(path());
  const StatsReport r = ReadStatsReport(dir(), kNoon);
  EXPECT_EQ(r.verdict, StatsVerdict::kUnreadable);
  EXPECT_EQ(StatsExitStatus(r.verdict), 1);
  EXPECT_EQ(r.err.rfind("cannot read the statistics: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

#if !defined(_WIN32)
// Whoever may write the state directory can put something at the file's
// name that is no file: a FIFO (a read of it waits for a writer for ever)
// or a link (to a device that never ends, or to any file of the machine).
// Neither is followed nor waited for: the command says so at once.
TEST_F(StatsReportTest, NoFileOfOursIsFollowedOrWaitedFor) {
  const std::string good = dir() + "/elsewhere.stats";
  trq_test::WriteFile(good, FormatSnapshot(Sample()));
  struct Case {
    const char* what;
    std::function<int()> plant;  // 0 when planted
    const char* says;
  };
  const Case cases[] = {
      {"a FIFO", [this] { return mkfifo(path().c_str(), 0600); }, "is not a regular file"},
      {"a link to a statistics file", [&] { return symlink(good.c_str(), path().c_str()); }, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove(path(), ignored);
    ASSERT_EQ(c.plant(), 0) << c.what << ": " << strerror(errno);
    auto report = std::async(std::launch::async, [this] { return ReadStatsReport(dir(), kNoon); });
    // A read that blocks is released by a writer that opens and closes the
    // FIFO, so that the test fails with its reason instead of hanging.
    if (report.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the read did not return within 30 s";
      const int fd = open(path().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    const StatsReport r = report.get();
    EXPECT_EQ(r.verdict, StatsVerdict::kUnreadable) << c.what;
    EXPECT_EQ(StatsExitStatus(r.verdict), 1) << c.what;
    EXPECT_EQ(r.err, "cannot read the statistics: " + path() + " " + c.says) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}
#endif

// The writer on a clock of the test's own: a write when the service starts,
// none while nothing changes until the refresh is due, one for each change
// and each request, and a last one marked stopped; the Prometheus text
// beside it each time, from the same snapshot, with the same mode.
TEST_F(StatsReportTest, WriterWritesOnChangeOnRequestOnRefreshAndAtTheStop) {
  int64_t now = kNoon;
  std::vector<forward::CollectorStatus> collectors = {Collector("relp://c:1")};
  StatsFileWriter w(
      dir() + "/state", [&collectors] { return collectors; }, [&now] { return now; });
  std::string why;
  ASSERT_TRUE(w.Open(&why)) << why;
  const auto updated = [this] {
    StatsSnapshot s;
    std::string why_not;
    const std::string text = trq_test::ReadFile(dir() + "/state/" + kStatsFileName);
    return ParseSnapshot(text, &s, &why_not) ? s.updated_ms : -1;
  };
  // The Prometheus text's time of the snapshot, in ms: the same as the
  // statistics file's at every write.
  const auto prom_updated = [this] {
    const std::string text = trq_test::ReadFile(dir() + "/state/" + kPromFileName);
    const std::string key = "\ntrqlogd_snapshot_time_seconds ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return int64_t{-1};
    return static_cast<int64_t>(llround(strtod(text.c_str() + at + key.size(), nullptr) * 1000));
  };
  struct Step {
    const char* what;
    int64_t advance_ms;
    uint64_t records;
    bool asked;
    uint64_t sent;
    int64_t written_at;  // from kNoon
  };
  const Step steps[] = {
      {"start", 0, 0, false, 1200, 0},
      {"nothing changed", 1000, 0, false, 1200, 0},
      {"a counter changed", 1000, 1, false, 1200, 2000},
      {"a collector changed", 1000, 1, false, 1300, 3000},
      {"asked", 1000, 1, true, 1300, 4000},
      {"nothing changed yet", kRefreshMs - 1, 1, false, 1300, 4000},
      {"refresh due", 1, 1, false, 1300, 4000 + kRefreshMs},
      {"clock set back", -60000, 1, false, 1300, 4000 + kRefreshMs - 60000},
  };
  for (const Step& s : steps) {
    now += s.advance_ms;
    collectors[0].sent = s.sent;
    StatsCounts counts;
    counts.records = s.records;
    w.Update(counts, s.asked);
    EXPECT_EQ(updated(), kNoon + s.written_at) << s.what;
    EXPECT_EQ(prom_updated(), kNoon + s.written_at) << s.what;
  }
  now += 100;
  StatsCounts last;
  last.records = 2;
  w.Stopped(last);
  const StatsReport r = ReadStatsReport(dir() + "/state", now + 1);
  EXPECT_EQ(r.verdict, StatsVerdict::kStopped);
  EXPECT_NE(r.out.find("statistics: connections=0 open=0 records=2 lines=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncollector: relp://c:1\n"), std::string::npos) << r.out;
  const std::string prom = trq_test::ReadFile(w.prom_path());
  EXPECT_NE(prom.find("\ntrqlogd_up 0\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\ntrqlogd_records_total 2\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("\ntrqlogd_collector_sent_total{collector=\"relp://c:1\"} 1300\n"), std::string::npos) << prom;
  EXPECT_EQ(prom_updated(), now);
#if !defined(_WIN32)
  const mode_t mask = umask(0);
  umask(mask);
  for (const std::string& file : {w.path(), w.prom_path()}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask) << file;
  }
#endif
}

TEST_F(StatsReportTest, WriterWithoutItsDirectoryIsRefused) {
  Put("a file where the directory would be");
  StatsFileWriter w(path() + "/state", nullptr, [] { return kNoon; });
  std::string why;
  EXPECT_FALSE(w.Open(&why));
  EXPECT_FALSE(why.empty());
  w.Update(StatsCounts(), true);  // no file, no crash
}

}  // namespace
}  // namespace trqlogd
