// Time strings, the log context and the transport to the log service.

// ============================================================================
// Time strings
// ============================================================================

#include <stdint.h>

#include <atomic>

#include "TRQCommon.h"
#include "error_record.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wscan.h"
#include "wtext.h"

namespace trq {
namespace {

// Failure points of TRQTimeParseString; the numbers are part of the
// interface.
constexpr unsigned int kLineParseArgumentMissing = 584;
constexpr unsigned int kLineParseNoTimeStamp = 665;

std::atomic<uint32_t> g_time_stamp_style{0};

// Room for either form with its zone and terminator, whatever numbers the
// clock or the conversion hand over (seven 11-character numbers, the
// separators and the zone), so the text is only ever cut at the caller's
// capacity.
constexpr size_t kStampRoom = 112;

// A time value arrives as `long`, which is wider than 32 bits on some
// platforms: its low 32 bits are the value, as a signed number.
int32_t TimeValueOf(long value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value))); }

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Leap years of the Gregorian calendar from year 1 through `year`.
int64_t LeapYearsThrough(int64_t year) { return FloorDiv(year, 4) - FloorDiv(year, 100) + FloorDiv(year, 400); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the first day of `month` (0-11) of `year`.
int64_t DaysToMonth(int64_t year, int month) {
  static const int kCommonYear[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const int kLeapYear[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
  const int64_t days_to_year = (year - 1970) * 365 + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
  return days_to_year + (IsLeapYear(year) ? kLeapYear : kCommonYear)[month];
}

// The value of a UTC calendar time, modulo 2^32 as a signed number. Month
// out of 0-11 moves whole years; the other fields count as they are. All
// arithmetic is 64-bit, which holds every combination of int fields.
int32_t UtcCalendarToValue(const tm& utc) {
  int64_t year = static_cast<int64_t>(utc.tm_year) + 1900;
  const int64_t years_from_month = FloorDiv(utc.tm_mon, 12);
  year += years_from_month;
  const int month = static_cast<int>(utc.tm_mon - 12 * years_from_month);
  const int64_t days = DaysToMonth(year, month) + static_cast<int64_t>(utc.tm_mday) - 1;
  const int64_t seconds = ((days * 24 + utc.tm_hour) * 60 + utc.tm_min) * 60 + utc.tm_sec;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

// Offset of local time from UTC in minutes, positive east of Greenwich, from
// the two broken-down forms of one value. The dates are compared by year and
// day of the year, so that a new year counts as later than the old one.
int ZoneOffsetMinutes(const tm& local, const tm& utc) {
  int offset = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  const int64_t local_day = static_cast<int64_t>(local.tm_year) * 400 + local.tm_yday;
  const int64_t utc_day = static_cast<int64_t>(utc.tm_year) * 400 + utc.tm_yday;
  if (local_day > utc_day) offset += 1440;
  if (local_day < utc_day) offset -= 1440;
  return offset;
}

// Writes the whole time stamp of `value` into `text` (kStampRoom characters)
// and returns its length. A value that the platform cannot convert gives the
// empty text: no stamp is better than a wrong one. Every 32-bit value
// converts on both platforms, those before 1970 included, so that is a
// safeguard only.
size_t WriteTimeStamp(int32_t value, Char* text) {
  text[0] = 0;
  // Each conversion writes into a record of its own, so nothing needs to be
  // copied between them.
  tm local{};
  tm utc{};
  if (!os::LocalTime(value, &local) || !os::UtcTime(value, &utc)) return 0;
  int length;
  if (TimeStampStyle() == kTimeStampMilliseconds) {
    // The milliseconds come from the clock, so the date and time are the
    // clock's, not the value's; the zone is the value's.
    os::LocalClock clock{};
    os::CurrentLocalClock(&clock);
    length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d"), clock.year, clock.month,
                    clock.day, clock.hour, clock.minute, clock.second, clock.millisecond);
  } else {
    length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d"), local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  if (length < 0) return TextLength(text);
  const int offset = ZoneOffsetMinutes(local, utc);
  const int magnitude = offset < 0 ? -offset : offset;
  const int zone = Format(text + length, kStampRoom - static_cast<size_t>(length), TRQ_TEXT(" %c%02d:%02d"),
                          static_cast<Char>(offset < 0 ? u'-' : u'+'), magnitude / 60, magnitude % 60);
  return zone < 0 ? TextLength(text) : static_cast<size_t>(length + zone);
}

// The stamp formats, tried in this order; the first that fills all its
// fields is taken.
const Char kStampWithMilliseconds[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d");
const Char kStampWithZone[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d");
const Char kStampWithoutZone[] = TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d");

struct ParsedStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  Char sign = 0;
  int zone_hours = 0, zone_minutes = 0;
};

enum class StampKind { kNone, kWithZone, kWithoutZone };

StampKind ScanTimeStamp(const Char* text, ParsedStamp* p) {
  if (Scan(text, kStampWithMilliseconds, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second,
           &p->millisecond, &p->sign, &p->zone_hours, &p->zone_minutes) == 10) {
    return StampKind::kWithZone;
  }
  if (Scan(text, kStampWithZone, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second, &p->sign,
           &p->zone_hours, &p->zone_minutes) == 9) {
    return StampKind::kWithZone;
  }
  if (Scan(text, kStampWithoutZone, &p->year, &p->month, &p->day, &p->hour, &p->minute, &p->second) == 6) {
    return StampKind::kWithoutZone;
  }
  return StampKind::kNone;
}

// The broken-down time of a stamp's date and time, fields as read (the
// conversions take them out of range). Sums are taken in 64 bits and
// wrapped, since the scanner hands over any int.
tm CalendarOf(const ParsedStamp& p, int64_t minus_hours, int64_t minus_minutes) {
  auto wrap = [](int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  tm t{};
  t.tm_year = wrap(static_cast<int64_t>(p.year) - 1900);
  t.tm_mon = wrap(static_cast<int64_t>(p.month) - 1);
  t.tm_mday = p.day;
  t.tm_hour = wrap(p.hour - minus_hours);
  t.tm_min = wrap(p.minute - minus_minutes);
  t.tm_sec = p.second;
  return t;
}

}  // namespace

uint32_t TimeStampStyle() { return g_time_stamp_style.load(std::memory_order_relaxed); }
void SetTimeStampStyle(uint32_t style) { g_time_stamp_style.store(style, std::memory_order_relaxed); }

unsigned int CurrentTimeStamp(TRQ_WCHAR* destination, unsigned int capacity) {
  return TRQTimeCalcString(static_cast<long>(os::CurrentTime()), destination, capacity);
}

}  // namespace trq

extern "C" {

// A capacity too small for the whole stamp gets as much of it as fits,
// terminated; capacity 0 or a null destination gets nothing. Never fails.
TRQ_API unsigned int TRQTimeCalcString(long timeValue, TRQ_WCHAR* destination, unsigned int capacity) {
  if (destination == nullptr || capacity == 0) return TRQ_ERR_SUCCESS;
  trq::Char stamp[trq::kStampRoom];
  trq::WriteTimeStamp(trq::TimeValueOf(timeValue), stamp);
  trq::CopyTerminated(destination, stamp, capacity);
  return TRQ_ERR_SUCCESS;
}

// A null calendar time stores -1 (the library's "no time", as for a text
// that is no time stamp); a null out pointer is left alone. Never fails.
TRQ_API unsigned int TRQTimeMkGMTTime(const struct tm* utc, long* timeValue) {
  if (timeValue == nullptr) return TRQ_ERR_SUCCESS;
  *timeValue = utc == nullptr ? -1L : static_cast<long>(trq::UtcCalendarToValue(*utc));
  return TRQ_ERR_SUCCESS;
}

TRQ_API unsigned int TRQTimeParseString(const TRQ_WCHAR* text, long* timeValue) {
  static const TRQ_WCHAR kOperation[] = TRQ_TEXT("TRQTimeParseString");
  if (text == nullptr || timeValue == nullptr) {
    trq::RecordFailure(TRQ_UNIT_FILE, trq::kLineParseArgumentMissing, TRQ_ERR_INVALID_ARG, kOperation);
    return TRQ_ERR_INVALID_ARG;
  }
  trq::ParsedStamp stamp;
  switch (trq::ScanTimeStamp(text, &stamp)) {
    case trq::StampKind::kWithZone: {
      // Any sign but '-' counts as '+'. The milliseconds are not used.
      const int64_t direction = stamp.sign == u'-' ? -1 : 1;
      tm utc = trq::CalendarOf(stamp, direction * stamp.zone_hours, direction * stamp.zone_minutes);
      *timeValue = static_cast<long>(trq::UtcCalendarToValue(utc));
      return TRQ_ERR_SUCCESS;
    }
    case trq::StampKind::kWithoutZone: {
      // Local time, daylight saving as the platform finds it; -1 when the
      // platform cannot convert it, and still success.
      tm local = trq::CalendarOf(stamp, 0, 0);
      local.tm_isdst = -1;
      *timeValue = static_cast<long>(trq::os::LocalTimeToValue(local));
      return TRQ_ERR_SUCCESS;
    }
    case trq::StampKind::kNone:
      break;
  }
  *timeValue = -1;
  trq::RecordFailure(TRQ_UNIT_FILE, trq::kLineParseNoTimeStamp, TRQ_ERR_NOT_FOUND, kOperation);
  return TRQ_ERR_NOT_FOUND;
}

}  // extern "C"



// ============================================================================
// Log context and transport
// ============================================================================

