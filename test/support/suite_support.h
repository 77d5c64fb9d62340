// What every reliability-suite test shares: the long form's switch and the
// figures it reports.
//
// The short form runs in CI with every build; TRQ_SUITE_LONG=1 (set by
// scripts/suite.sh --long) makes each test run longer. Each test prints its
// figures as lines "FIGURE <name> <value> <unit>", which scripts/suite.sh
// collects into a table.
#ifndef TRQ_TEST_SUPPORT_SUITE_SUPPORT_H_
#define TRQ_TEST_SUPPORT_SUITE_SUPPORT_H_

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

namespace trq_suite {

inline bool LongForm() {
  const char* value = getenv("TRQ_SUITE_LONG");
  return value != nullptr && value[0] != 0 && strcmp(value, "0") != 0;
}

// The count for the short form, or for the long form.
template <typename T>
T ShortOrLong(T shortCount, T longCount) {
  return LongForm() ? longCount : shortCount;
}

inline void Figure(const std::string& name, double value, const char* unit) {
  printf("FIGURE %s %.6g %s\n", name.c_str(), value, unit);
  fflush(stdout);
}

// Seconds since construction.
class Stopwatch {
 public:
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Polls `done` every 20 ms for up to `seconds`: whether it came to hold.
template <typename Done>
bool WaitFor(Done done, double seconds) {
  Stopwatch watch;
  while (!done()) {
    if (watch.seconds() > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace trq_suite

#endif  // TRQ_TEST_SUPPORT_SUITE_SUPPORT_H_
