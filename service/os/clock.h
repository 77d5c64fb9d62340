// The service's clocks: one monotonic clock for every time limit and
// interval of the service (the server's rounds, the forwarder's waits, the
// Windows service's stop ticks), the wall clock for the times the statistics
// show, the local time that dates the log files, and a short sleep.
// os/posix/clock.cpp and os/win32/clock.cpp implement it.
#ifndef TRQLOGD_OS_CLOCK_H_
#define TRQLOGD_OS_CLOCK_H_

#include <stdint.h>
#include <time.h>

namespace trqlogd {
namespace os {

// Milliseconds of a clock that never goes back.
int64_t MonotonicMs();
// Milliseconds since 1970 (UTC), for the times shown in the statistics.
int64_t WallMs();
// Lets the calling thread sleep this many microseconds.
void SleepMicros(unsigned micros);
// The local broken-down time of `value`, which dates the files (the C
// runtimes name the call differently: localtime_r, localtime_s). False when
// it cannot be had.
bool LocalTime(time_t value, struct tm* out);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_CLOCK_H_
