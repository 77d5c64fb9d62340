// The clocks with the Win32 API (os/clock.h).
#include <time.h>

#include "internal.h"
#include "os/clock.h"

namespace trqlogd {
namespace os {

int64_t MonotonicMs() { return static_cast<int64_t>(GetTickCount64()); }

int64_t WallMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return UnixMs(now);
}

// Sleep counts whole milliseconds (and on Windows as it is set up by
// default, rounds up to its timer's tick): a short pause lasts at least
// one millisecond.
void SleepMicros(unsigned micros) { Sleep((micros + 999) / 1000); }

bool LocalTime(time_t value, struct tm* out) { return localtime_s(out, &value) == 0; }

}  // namespace os
}  // namespace trqlogd
