// The clocks with the Win32 API (os/clock.h).
#include <time.h>

#include "internal.h"
#include "os/clock.h"

namespace trqlogd {
namespace os {

int64_t MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

int64_t WallMs() {
  // FILETIME counts 100 ns from 1601; 11644473600 s lie between 1601 and 1970.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000) - int64_t{11644473600} * 1000;
}

// Sleep counts whole milliseconds (and on Windows as it is set up by
// default, rounds up to its timer's tick): a short pause lasts at least
// one millisecond.
void SleepMicros(unsigned micros) { Sleep((micros + 999) / 1000); }

bool LocalTime(time_t value, struct tm* out) { return localtime_s(out, &value) == 0; }

}  // namespace os
}  // namespace trqlogd
