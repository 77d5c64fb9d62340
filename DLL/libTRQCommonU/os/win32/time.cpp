// Clocks and broken-down time on Windows: the system's zone calls.
//
// The C runtime's localtime and mktime are not used: they read the zone from
// TZ in the runtime's own format ("JST-9") and know one rule for all years.
// The system's zone calls follow the zone of the machine (under Wine, the
// zone that TZ names on the host) with the rules of each year.
#include <limits.h>
#include <string.h>

#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;              // FILETIME counts 100 ns
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
constexpr int64_t kSecondsPerDay = 86400;

bool TicksToSystemTime(int64_t ticks, SYSTEMTIME* out) {
  if (ticks < 0) return false;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  file.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return FileTimeToSystemTime(&file, out) != FALSE;
}

bool SystemTimeToTicks(const SYSTEMTIME& time, int64_t* ticks) {
  FILETIME file;
  if (SystemTimeToFileTime(&time, &file) == FALSE) return false;
  *ticks = static_cast<int64_t>((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
  return true;
}

int64_t ValueToTicks(int64_t value) { return value * kTicksPerSecond + kUnixEpochTicks; }

// Seconds since 1970 of a tick count (floor, as ticks before a whole second
// belong to the second before).
int64_t TicksToValue(int64_t ticks) {
  int64_t t = ticks - kUnixEpochTicks;
  int64_t seconds = t / kTicksPerSecond;
  if (t % kTicksPerSecond < 0) --seconds;
  return seconds;
}

// The broken-down form of a tick count; tm_isdst is left to the caller.
bool TicksToTm(int64_t ticks, tm* out) {
  SYSTEMTIME time;
  if (!TicksToSystemTime(ticks, &time)) return false;
  SYSTEMTIME new_year = {};
  new_year.wYear = time.wYear;
  new_year.wMonth = 1;
  new_year.wDay = 1;
  int64_t new_year_ticks = 0;
  if (!SystemTimeToTicks(new_year, &new_year_ticks)) return false;
  const int64_t days_since_1601 = ticks / (kSecondsPerDay * kTicksPerSecond);
  *out = tm{};
  out->tm_year = time.wYear - 1900;
  out->tm_mon = time.wMonth - 1;
  out->tm_mday = time.wDay;
  out->tm_hour = time.wHour;
  out->tm_min = time.wMinute;
  out->tm_sec = time.wSecond;
  out->tm_yday = static_cast<int>((ticks - new_year_ticks) / (kSecondsPerDay * kTicksPerSecond));
  out->tm_wday = static_cast<int>((days_since_1601 + 1) % 7);  // 1601-01-01 was a Monday
  return true;
}

// The zone's rules for `year`, read from the system. A zone that the system
// cannot name (under Wine, a TZ that matches no Windows zone) still has its
// current rules.
bool ReadZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) {
  if (GetTimeZoneInformationForYear(year, nullptr, zone) != FALSE) return true;
  return GetTimeZoneInformation(zone) != TIME_ZONE_ID_INVALID;
}

// GetTimeZoneInformationForYear reads the registry (some 200 us a call under
// Wine), too slow for the stamp of every log line. The rules of the last few
// years asked for are kept for as long as the system's zone stays the same;
// GetDynamicTimeZoneInformation, which tells, is cheap.
class ZoneCache {
 public:
  bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) {
    DYNAMIC_TIME_ZONE_INFORMATION current;
    memset(&current, 0, sizeof current);  // so that padding compares equal too
    if (GetDynamicTimeZoneInformation(&current) == TIME_ZONE_ID_INVALID) return ReadZoneOfYear(year, zone);
    AcquireSRWLockExclusive(&lock_);
    if (!has_zone_ || memcmp(&zone_, &current, sizeof current) != 0) {
      zone_ = current;
      has_zone_ = true;
      for (Entry& entry : entries_) entry.used = false;
    }
    for (const Entry& entry : entries_) {
      if (entry.used && entry.year == year) {
        *zone = entry.rules;
        ReleaseSRWLockExclusive(&lock_);
        return true;
      }
    }
    ReleaseSRWLockExclusive(&lock_);

    if (!ReadZoneOfYear(year, zone)) return false;
    AcquireSRWLockExclusive(&lock_);
    if (memcmp(&zone_, &current, sizeof current) == 0) {
      Entry& entry = entries_[next_++ % kEntries];
      entry.used = true;
      entry.year = year;
      entry.rules = *zone;
    }
    ReleaseSRWLockExclusive(&lock_);
    return true;
  }

 private:
  static constexpr unsigned kEntries = 4;
  struct Entry {
    bool used;
    WORD year;
    TIME_ZONE_INFORMATION rules;
  };
  SRWLOCK lock_ = SRWLOCK_INIT;
  bool has_zone_ = false;
  DYNAMIC_TIME_ZONE_INFORMATION zone_{};
  Entry entries_[kEntries]{};
  unsigned next_ = 0;
};

ZoneCache g_zone_cache;

bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) { return g_zone_cache.ZoneOfYear(year, zone); }

int32_t RealCurrentTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(TicksToValue(ticks))));
}

void RealCurrentLocalClock(LocalClock* out) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  out->year = now.wYear;
  out->month = now.wMonth;
  out->day = now.wDay;
  out->hour = now.wHour;
  out->minute = now.wMinute;
  out->second = now.wSecond;
  out->millisecond = now.wMilliseconds;
}

constexpr TimePieces kRealTimePieces = {RealCurrentTime, RealCurrentLocalClock};
TimePieces g_time_pieces = kRealTimePieces;

}  // namespace

TimePieces& time_pieces() { return g_time_pieces; }
const TimePieces& real_time_pieces() { return kRealTimePieces; }

bool UtcTime(int32_t value, tm* out) {
  if (!TicksToTm(ValueToTicks(value), out)) return false;
  out->tm_isdst = 0;
  return true;
}

bool LocalTime(int32_t value, tm* out) {
  int32_t offset_seconds = 0;
  return LocalTimeAndOffset(value, out, &offset_seconds);
}

bool LocalTimeInKeyedZone(int32_t value, tm* out, int32_t* offset_seconds) {
  return LocalTimeAndOffset(value, out, offset_seconds);
}

bool LocalTimeAndOffset(int32_t value, tm* out, int32_t* offset_seconds) {
  const int64_t utc_ticks = ValueToTicks(value);
  SYSTEMTIME utc, local;
  TIME_ZONE_INFORMATION zone;
  int64_t local_ticks = 0;
  if (!TicksToSystemTime(utc_ticks, &utc) || !ZoneOfYear(utc.wYear, &zone) ||
      SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) == FALSE || !SystemTimeToTicks(local, &local_ticks) ||
      !TicksToTm(local_ticks, out)) {
    return false;
  }
  // Both tick counts are whole seconds: the value is, and zone biases are
  // whole minutes.
  const int64_t offset = (local_ticks - utc_ticks) / kTicksPerSecond;
  *offset_seconds = static_cast<int32_t>(offset);
  const int64_t offset_minutes = offset / 60;
  out->tm_isdst = zone.DaylightDate.wMonth != 0 && zone.DaylightBias != 0 &&
                  offset_minutes == -static_cast<int64_t>(zone.Bias + zone.DaylightBias);
  return true;
}

int32_t LocalTimeToValue(const tm& local) {
  // Normalise as mktime does: whole years out of the month, then the day,
  // hour, minute and second counted from the first of that month.
  int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  int64_t month = local.tm_mon;
  int64_t carry = month >= 0 ? month / 12 : -((-month + 11) / 12);
  year += carry;
  month -= carry * 12;
  if (year < 1602 || year > 30000) return -1;
  SYSTEMTIME first = {};
  first.wYear = static_cast<WORD>(year);
  first.wMonth = static_cast<WORD>(month + 1);
  first.wDay = 1;
  int64_t first_ticks = 0;
  if (!SystemTimeToTicks(first, &first_ticks)) return -1;
  const int64_t seconds = TicksToValue(first_ticks) + (static_cast<int64_t>(local.tm_mday) - 1) * kSecondsPerDay +
                          static_cast<int64_t>(local.tm_hour) * 3600 + static_cast<int64_t>(local.tm_min) * 60 +
                          local.tm_sec;
  // Local time lies within a day of UTC; beyond that margin no value fits.
  if (seconds < static_cast<int64_t>(INT32_MIN) - 2 * kSecondsPerDay ||
      seconds > static_cast<int64_t>(INT32_MAX) + 2 * kSecondsPerDay) {
    return -1;
  }
  SYSTEMTIME wall, utc;
  TIME_ZONE_INFORMATION zone;
  int64_t utc_ticks = 0;
  if (!TicksToSystemTime(ValueToTicks(seconds), &wall) || !ZoneOfYear(wall.wYear, &zone) ||
      TzSpecificLocalTimeToSystemTime(&zone, &wall, &utc) == FALSE || !SystemTimeToTicks(utc, &utc_ticks)) {
    return -1;
  }
  const int64_t value = TicksToValue(utc_ticks);
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

// The system's zone can change at any moment, and no environment text
// stands for it: there is no key, so callers keep no conversion under one.
// Each conversion asks the zone cache above, which compares the system's
// current zone on every call, so a conversion never follows an old zone.
bool LocalZoneKey(char*, size_t) { return false; }

}  // namespace os
}  // namespace trq
