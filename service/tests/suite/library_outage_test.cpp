// The library in an application process while its log service is absent,
// dies, stops or restarts: the process lives on (no SIGPIPE), the writers
// return, and logging resumes once the service is back; the lines lost per
// outage and the longest blocking call are reported.
#include "service_fixture.h"

namespace trq_suite {
namespace {

constexpr double kRate = 1000;  // lines per second of the steady writer

// Lines of one writer that did not reach the log: refused by the transport
// while the service was away, or taken and lost with it.
struct Outcome {
  size_t lost_taken = 0;
  long refused = 0;
  Tally tally;
};

Outcome Check(const ServiceHarness& h, WriterProcess& writer) {
  Outcome o;
  o.tally = ReadBack(h, 1, writer.count()).Finish([&](int, int s) { return writer.Sent(s); });
  o.lost_taken = o.tally.missing;
  o.refused = writer.Refused();
  return o;
}

TEST(LibraryOutage, ServiceStartedLate) {
  ServiceHarness h;
  WriterProcess writer(h.root(), 0, 500, kRate, /*wait_for_service=*/true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(writer.Alive());  // TRQInitLog fails without the service; the process lives
  ASSERT_TRUE(h.Start()) << h.Stderr();
  EXPECT_EQ(writer.Wait(), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Outcome o = Check(h, writer);
  EXPECT_EQ(o.refused, 0);
  ExpectClean(o.tally, "library_started_late");
}

TEST(LibraryOutage, ServiceKilledMidRun) {
  const double outage = ShortOrLong(1.0, 5.0);
  const int count = static_cast<int>(kRate * (outage + 3));
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  WriterProcess writer(h.root(), 0, count, kRate);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  h.Kill();
  std::this_thread::sleep_for(std::chrono::duration<double>(outage));
  EXPECT_TRUE(writer.Alive());
  ASSERT_TRUE(h.Start()) << h.Stderr();
  EXPECT_EQ(writer.Wait(), "0");  // "ended by signal 13" would be a SIGPIPE death
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Outcome o = Check(h, writer);
  Figure("library_kill_outage_seconds", outage, "s");
  Figure("library_kill_lost_taken", static_cast<double>(o.lost_taken), "lines");
  Figure("library_kill_refused_while_down", static_cast<double>(o.refused), "lines");
  Figure("library_kill_longest_call", writer.LongestMs(), "ms");
  EXPECT_EQ(o.tally.torn, 0u);
  EXPECT_EQ(o.tally.duplicates, 0u);
  // The lines of the outage are refused; after it, logging resumes.
  EXPECT_LE(o.refused, static_cast<long>(kRate * (outage + 1)));
  EXPECT_TRUE(writer.Sent(count - 1));
}

TEST(LibraryOutage, ServiceStoppedWithSigstop) {
  const double outage = ShortOrLong(3.0, 30.0);
  const int count = static_cast<int>(kRate * (outage + 2));
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  WriterProcess writer(h.root(), 0, count, kRate);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  h.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::duration<double>(outage));
  EXPECT_TRUE(writer.Alive());
  h.Signal(SIGCONT);
  EXPECT_EQ(writer.Wait(), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Outcome o = Check(h, writer);
  Figure("library_sigstop_seconds", outage, "s");
  Figure("library_sigstop_longest_call", writer.LongestMs(), "ms");
  Figure("library_sigstop_lost", static_cast<double>(o.lost_taken + static_cast<size_t>(o.refused)), "lines");
  // A stopped service loses nothing: the writer waits for it.
  EXPECT_EQ(o.refused, 0);
  ExpectClean(o.tally, "library_sigstop");
}

TEST(LibraryOutage, RestartsUnderASteadyWriter) {
  const int restarts = ShortOrLong(3, 10);
  const int count = static_cast<int>(kRate * (restarts + 2));
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  WriterProcess writer(h.root(), 0, count, kRate);
  for (int r = 0; r < restarts; ++r) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(h.Stop(), 0) << h.Stderr();
    ASSERT_TRUE(h.Start()) << h.Stderr();
  }
  EXPECT_EQ(writer.Wait(), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  Outcome o = Check(h, writer);
  Figure("library_restart_count", restarts, "restarts");
  Figure("library_restart_lost_taken", static_cast<double>(o.lost_taken) / restarts, "lines/restart");
  Figure("library_restart_refused", static_cast<double>(o.refused) / restarts, "lines/restart");
  Figure("library_restart_longest_call", writer.LongestMs(), "ms");
  ExpectClean(o.tally, "library_restart");
}

}  // namespace
}  // namespace trq_suite
