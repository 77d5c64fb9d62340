// The service at a low descriptor limit (64, set by low_nofile before it
// starts): a client that writes to many more logs than there are
// descriptors, and a flood of idle connections beyond the limit, must leave
// every other writer its files.
#include <stdlib.h>

#include "service_fixture.h"

namespace trq_suite {
namespace {

constexpr int kLimit = 64;

class ServiceDescriptors : public ::testing::Test {
 protected:
  explicit ServiceDescriptors(int limit = kLimit) : limit_(limit) {}
  void SetUp() override { setenv("TRQ_TEST_NOFILE", std::to_string(limit_).c_str(), 1); }
  void TearDown() override { unsetenv("TRQ_TEST_NOFILE"); }

 private:
  int limit_;
};

// The limit at which an idle service that had written to many logs was
// seen holding 55 files open for ever.
constexpr int kIdleLimit = 256;

class IdleServiceDescriptors : public ServiceDescriptors {
 protected:
  IdleServiceDescriptors() : ServiceDescriptors(kIdleLimit) {}
};

std::string ManyLogName(int i) { return "M" + std::to_string(i); }

// One line for each of `logs` logs, all on one connection.
bool SendToManyLogs(const ServiceHarness& h, int logs, int seq) {
  Client many(h.port());
  Bytes stream;
  for (int i = 0; i < logs; ++i) trqlogd_test::Append(&stream, LineRecord(1, seq, ManyLogName(i)));
  return many.ok() && many.Send(stream);
}

// `count` numbered lines of client 0 to the suite's log, from `first` on.
bool SendNumbered(const ServiceHarness& h, int first, int count) {
  Client normal(h.port());
  Bytes stream;
  for (int s = first; s < first + count; ++s) trqlogd_test::Append(&stream, LineRecord(0, s));
  return normal.ok() && normal.Send(stream);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

size_t LogFileDescriptors(pid_t pid) { return Count(FdTargets(pid), ".log\n"); }

// Waits until the service has set itself up (it listens before its workers
// start) and holds no connection, only its listener: the harness's probe at
// the start is closed on its side too.
bool OnlyTheListener(const ServiceHarness& h) {
  return WaitFor([&] { return h.Stderr().find("trqlogd: listening on") != std::string::npos; }, 10) &&
         WaitFor([&] { return Count(FdTargets(h.pid()), "socket:") == 1; }, 10);
}

// The service's descriptors other than its log files and the registry
// store that the library keeps open after its first look-up.
int OwnFds(pid_t pid) {
  std::string targets = FdTargets(pid);
  return static_cast<int>(Count(targets, "\n") - Count(targets, ".log\n") - Count(targets, "registry.db") -
                          Count(targets, "/state\n") - Count(targets, "/state/trqlogd.stats.tmp\n") -
                          Count(targets, "/state/trqlogd.prom.tmp\n"));
}

// Ten times as many logs as there are descriptors, twice over, each round
// followed by a normal writer: the normal writer loses nothing, every log
// keeps one file that its second line continues, and the descriptors come
// back to where the first round left them (the bound of open files full).
TEST_F(ServiceDescriptors, ManyLogsLeaveFilesForTheOthers) {
  const int logs = 10 * kLimit;
  const int per_round = 1000;
  ServiceHarness h;
  // Files are closed for the bound only, however long the test takes.
  ASSERT_TRUE(h.Start({"--close-idle=0"})) << h.Stderr();
  ASSERT_TRUE(OnlyTheListener(h)) << FdTargets(h.pid());
  int fds_start = OpenFds(h.pid());
  int fds_rest = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(SendToManyLogs(h, logs, round));
    ASSERT_TRUE(SendNumbered(h, round * per_round, per_round));
    EXPECT_TRUE(WaitFor([&] { return StoredLines(h) >= static_cast<size_t>((round + 1) * per_round); }, 60))
        << StoredLines(h) << " lines stored\n"
        << h.Stderr().substr(0, 4000);
    EXPECT_TRUE(WaitFor([&] { return StoredLines(h, ManyLogName(logs - 1)) == static_cast<size_t>(round + 1); }, 60));
    if (round == 0) {
      // The clients have gone: only files are left of what they opened.
      ASSERT_TRUE(OnlyTheListener(h)) << FdTargets(h.pid());
      fds_rest = OpenFds(h.pid());
      // The bound by default: a quarter of what the service's own
      // descriptors and its spare leave.
      EXPECT_LE(LogFileDescriptors(h.pid()), static_cast<size_t>(kLimit / 4)) << FdTargets(h.pid());
      EXPECT_LT(fds_rest, kLimit / 2) << FdTargets(h.pid());
    }
  }
  EXPECT_TRUE(WaitFor([&] { return OpenFds(h.pid()) == fds_rest; }, 10))
      << "at rest after the first round " << fds_rest << ", now:\n"
      << FdTargets(h.pid());
  Figure("service_many_logs_fds_at_rest_minus_start", fds_rest - fds_start, "fds");
  std::string stats = Statistics(h);
  EXPECT_EQ(Counter(stats, "write-failed"), 0) << stats;
  EXPECT_GE(Counter(stats, "files-closed-for-bound"), 2 * logs - kLimit) << stats;
  Figure("service_many_logs_files_closed_for_bound", static_cast<double>(Counter(stats, "files-closed-for-bound")),
         "files");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Tally t = ReadBack(h, 1, 2 * per_round).Finish();
  ExpectClean(t, "service_many_logs_normal_writer");
  for (int i : {0, 1, logs / 2, logs - 1}) {
    EXPECT_EQ(h.Files(ManyLogName(i)).size(), 1u) << ManyLogName(i);
    EXPECT_EQ(StoredLines(h, ManyLogName(i)), 2u) << ManyLogName(i);
  }
}

// Ten times as many logs as the limit, one line each, then nothing: once
// the close-idle time has passed, the service holds no log file open and
// its descriptors are back at their start; a second line to each log goes
// on in the log's one file.
TEST_F(IdleServiceDescriptors, AnIdleServiceHoldsNoLogFileOpen) {
  const int logs = 10 * kIdleLimit;
  const int idle_seconds = 2;
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--close-idle=" + std::to_string(idle_seconds)})) << h.Stderr();
  ASSERT_TRUE(OnlyTheListener(h)) << FdTargets(h.pid());
  const int fds_start = OwnFds(h.pid());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Stopwatch writing;
    ASSERT_TRUE(SendToManyLogs(h, logs, round));
    ASSERT_TRUE(WaitFor([&] { return StoredLines(h, ManyLogName(logs - 1)) == static_cast<size_t>(round + 1); }, 60))
        << h.Stderr().substr(0, 4000);
    const double write_seconds = writing.seconds();
    const size_t files_written = LogFileDescriptors(h.pid());
    if (round == 0) {
      Figure("service_idle_fds_after_writing", OpenFds(h.pid()), "fds");
    }
    // Each file closes in the first round of the service's loop more than
    // the idle time after its last line; the bound allows for a loop that
    // runs as slowly as the writing did, ten times over.
    const double bound = 3 * (idle_seconds + 1) + 10 * write_seconds;
    Stopwatch waiting;
    EXPECT_TRUE(WaitFor([&] { return LogFileDescriptors(h.pid()) == 0 && OwnFds(h.pid()) == fds_start; }, bound))
        << files_written << " log files open after the writing, " << LogFileDescriptors(h.pid()) << " after "
        << waiting.seconds() << " s; descriptors at the start " << fds_start << ", now:\n"
        << FdTargets(h.pid());
    if (round == 0) {
      Figure("service_idle_fds_start", fds_start, "fds");
      Figure("service_idle_fds_after_idle", OpenFds(h.pid()), "fds");
      Figure("service_idle_seconds_to_close_all", waiting.seconds(), "s");
    }
  }
  std::string stats = Statistics(h);
  EXPECT_EQ(Counter(stats, "write-failed"), 0) << stats;
  EXPECT_EQ(Counter(stats, "open-files"), 0) << stats;
  // Every file opened was closed again, for the bound or for being idle.
  EXPECT_GE(Counter(stats, "files-closed-idle"), 2) << stats;
  EXPECT_EQ(Counter(stats, "files-closed-idle") + Counter(stats, "files-closed-for-bound"), 2 * logs) << stats;
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  // Reopened, not replaced: every log's second line is in its first file.
  int logs_not_continued = 0;
  for (int i = 0; i < logs; ++i) {
    const bool continued = h.Files(ManyLogName(i)).size() == 1 && StoredLines(h, ManyLogName(i)) == 2;
    if (!continued && logs_not_continued++ < 5) {
      ADD_FAILURE() << ManyLogName(i) << ": " << h.Files(ManyLogName(i)).size() << " files, "
                    << StoredLines(h, ManyLogName(i)) << " lines";
    }
  }
  EXPECT_EQ(logs_not_continued, 0);
}

// Idle connections beyond the limit; during the flood, lines for new logs
// through a connection that was accepted, a stream that rolls its files
// over by size, and lines through a connection that had to wait: nothing is
// dropped, the service says once that it stopped accepting, and takes the
// waiting connection when others go.
TEST_F(ServiceDescriptors, ConnectionFloodLeavesFilesTheirReserve) {
  const int new_logs = 20;
  const int lines = 2000;  // about 180 KB: a dozen files of 16 KiB
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--max-file-size=16K"})) << h.Stderr();
  ASSERT_TRUE(OnlyTheListener(h)) << FdTargets(h.pid());
  int fds_start = OwnFds(h.pid());
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kLimit + 16; ++i) {
    flood.push_back(std::make_unique<Client>(h.port()));
    ASSERT_TRUE(flood.back()->ok()) << "connection " << i;
  }
  const std::string said = "connection limit reached";
  ASSERT_TRUE(WaitFor([&] { return h.Stderr().find(said) != std::string::npos; }, 20)) << h.Stderr();
  // The first connections were accepted first; the last one waits.
  Bytes to_new_logs, rolling, waiting;
  for (int i = 0; i < new_logs; ++i) trqlogd_test::Append(&to_new_logs, LineRecord(2, i, "N" + std::to_string(i)));
  for (int s = 0; s < lines; ++s) trqlogd_test::Append(&rolling, LineRecord(0, s));
  for (int s = 0; s < lines; ++s) trqlogd_test::Append(&waiting, LineRecord(1, s));
  ASSERT_TRUE(flood[0]->Send(to_new_logs));
  ASSERT_TRUE(flood[1]->Send(rolling));
  // Until it is accepted, its lines fill the socket buffers and the send
  // blocks.
  bool waiting_sent = false;
  std::thread waiting_sender([&] { waiting_sent = flood.back()->Send(waiting); });
  EXPECT_TRUE(WaitFor([&] { return StoredLines(h) >= static_cast<size_t>(lines); }, 60)) << h.Stderr();
  for (int i = 0; i < new_logs; ++i) EXPECT_EQ(StoredLines(h, "N" + std::to_string(i)), 1u) << "N" << i;
  EXPECT_GE(h.Files(kServiceLog).size(), 5u);
  // The flood goes; the waiting connection is taken and its lines stored.
  for (size_t i = 0; i + 1 < flood.size(); ++i) flood[i]->Close();
  waiting_sender.join();
  EXPECT_TRUE(waiting_sent);
  EXPECT_TRUE(WaitFor([&] { return StoredLines(h) >= static_cast<size_t>(2 * lines); }, 60)) << h.Stderr();
  flood.clear();
  EXPECT_TRUE(OnlyTheListener(h)) << FdTargets(h.pid());
  EXPECT_EQ(OwnFds(h.pid()), fds_start) << FdTargets(h.pid());
  std::string stats = Statistics(h);
  EXPECT_EQ(Counter(stats, "write-failed"), 0) << stats;
  EXPECT_GE(Counter(stats, "deferred-connections"), 16) << stats;
  Figure("service_flood_deferred_connections", static_cast<double>(Counter(stats, "deferred-connections")),
         "connections");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  EXPECT_EQ(Count(h.Stderr(), said), 1u) << h.Stderr();
  Tally t = ReadBack(h, 2, lines).Finish();
  ExpectClean(t, "service_flood");
}

}  // namespace
}  // namespace trq_suite
