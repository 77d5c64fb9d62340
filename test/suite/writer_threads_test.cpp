// Many threads writing on the one connection of a process: the records of
// different threads never mix, and each thread's lines keep their order.
// Under ThreadSanitizer (the linux-tsan build) and in the long form it runs
// at full size, 32 threads of 10,000 lines; elsewhere with fewer lines.
#include <thread>
#include <vector>

#include "numbered_lines_fixture.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

class WriterThreads : public NumberedLinesTest {};

TEST_F(WriterThreads, ThirtyTwoThreadsOnOneConnection) {
  const int threads = 32;
  const int perThread = kThreadSanitizer || LongForm() ? 10000 : 300;
  Start(threads, perThread);
  Stopwatch clock;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) Write(t, i);
    });
  }
  for (std::thread& w : writers) w.join();
  double seconds = clock.seconds();
  Finish();
  EXPECT_EQ(server_->connections(), 1u);
  Figure("threads_interleaved_records", static_cast<double>(lines_->misframed()), "records");
  Figure("threads_lines_written", static_cast<double>(lines_->records()), "lines");
  Figure("threads_lines_per_second", lines_->records() / seconds, "lines/s");
}

}  // namespace
}  // namespace trq_suite
