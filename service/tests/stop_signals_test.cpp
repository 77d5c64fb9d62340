// The threads that start before the stop signals are taken must never be
// the ones a stop signal reaches: from their very first step, not only
// once they have blocked the signals themselves.
#include "os/stop_signals.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <signal.h>

#  include <pthread.h>
#endif

namespace trqlogd {
namespace {

#if !defined(_WIN32)
bool Blocked(int signal) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}
#endif

TEST(StopSignalsTest, AThreadStartedWithoutSignalsHasThemBlockedFromItsFirstStep) {
#if defined(_WIN32)
  GTEST_SKIP() << "no signals on Windows: the console's events come on a thread of the system";
#else
  ASSERT_FALSE(Blocked(SIGTERM)) << "the test's own thread must take SIGTERM to show anything";
  bool term = false, interrupt = false, hangup = false;
  std::thread t = os::StartThreadWithoutSignals([&] {
    // The first thing the thread does: a signal that came before any step
    // of its own finds the same mask.
    term = Blocked(SIGTERM);
    interrupt = Blocked(SIGINT);
    hangup = Blocked(SIGHUP);
  });
  t.join();
  EXPECT_TRUE(term);
  EXPECT_TRUE(interrupt);
  EXPECT_TRUE(hangup);
  EXPECT_FALSE(Blocked(SIGTERM)) << "the caller's mask is given back";
#endif
}

}  // namespace
}  // namespace trqlogd
