// The clocks with POSIX calls (os/clock.h).
#include <time.h>
#include <unistd.h>

#include "os/clock.h"

namespace trqlogd {
namespace os {

// Reads the monotonic and wall clocks in whole milliseconds, sleeps and converts to local time.
// Division drops the rest: 1 s and 999999 ns give 1000, 1 s and 1000000 ns give 1001.
int64_t MonotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

int64_t WallMs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void SleepMicros(unsigned micros) { usleep(micros); }

bool LocalTime(time_t value, struct tm* out) { return localtime_r(&value, out) != nullptr; }

}  // namespace os
}  // namespace trqlogd
