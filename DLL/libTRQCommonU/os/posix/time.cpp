// Clocks and broken-down time off Windows: the C library's, in the zone TZ
// names.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "os/os.h"

namespace trq {
namespace os {
namespace {

int32_t RealCurrentTime() { return static_cast<int32_t>(static_cast<uint32_t>(time(nullptr))); }

void RealCurrentLocalClock(LocalClock* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) local = tm{};
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  out->millisecond = static_cast<int>(now.tv_nsec / 1000000);
}

constexpr TimePieces kRealTimePieces = {RealCurrentTime, RealCurrentLocalClock};
TimePieces g_time_pieces = kRealTimePieces;

}  // namespace

TimePieces& time_pieces() { return g_time_pieces; }
const TimePieces& real_time_pieces() { return kRealTimePieces; }

// localtime_r and gmtime_r rather than localtime and gmtime: their results
// are the caller's, so threads do not share one record.
bool LocalTime(int32_t value, tm* out) {
  time_t seconds = value;
  return localtime_r(&seconds, out) != nullptr;
}

bool UtcTime(int32_t value, tm* out) {
  time_t seconds = value;
  return gmtime_r(&seconds, out) != nullptr;
}

bool LocalZoneKey(char* key, size_t capacity) {
  // An unset TZ (the zone file) and an empty one (UTC) differ: the first
  // character tells them apart.
  const char* zone = getenv("TZ");
  const size_t length = zone == nullptr ? 0 : strlen(zone);
  if (capacity < length + 2) return false;
  key[0] = zone == nullptr ? '-' : '=';
  if (length != 0) memcpy(key + 1, zone, length);
  key[length + 1] = 0;
  return true;
}

int32_t LocalTimeToValue(const tm& local) {
  tm fields{};
  fields.tm_sec = local.tm_sec;
  fields.tm_min = local.tm_min;
  fields.tm_hour = local.tm_hour;
  fields.tm_mday = local.tm_mday;
  fields.tm_mon = local.tm_mon;
  fields.tm_year = local.tm_year;
  fields.tm_isdst = -1;
  time_t value = mktime(&fields);
  // time_t is wider than the library's values here; what a 32-bit time_t
  // could not hold fails as it would there.
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace os
}  // namespace trq
