// Time strings: the time stamp of log lines, its parsing back to a time value,
// and calendar arithmetic. Part of the unit LogInit, whose name its failures
// carry.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "TRQCommon.h"
#include "failure.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wscan.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr const Char* kUnit = unit::kLogInit;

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
int32_t TimeValueOf(long value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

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

// The seconds from 1970-01-01 00:00:00 UTC to a UTC calendar time, unwrapped.
// A month out of 0-11 moves whole years; the other fields count as they are.
// All arithmetic is 64-bit, which holds every combination of int fields.
int64_t UtcCalendarSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  const int64_t years_from_month = FloorDiv(month, 12);
  const int days_month = static_cast<int>(month - 12 * years_from_month);
  const int64_t days = DaysToMonth(year + years_from_month, days_month) + day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// The value of a UTC calendar time, modulo 2^32 as a signed number.
int32_t UtcCalendarToValue(const tm& utc) {
  return Wrap32(UtcCalendarSeconds(static_cast<int64_t>(utc.tm_year) + 1900, utc.tm_mon, utc.tm_mday, utc.tm_hour,
                                   utc.tm_min, utc.tm_sec));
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

// Appends the zone, " +hh:mm" or " -hh:mm", to the `length` characters of a
// stamp in `text` (kStampRoom characters) and returns the new length.
size_t AppendZone(Char* text, int length, int offset) {
  const int magnitude = offset < 0 ? -offset : offset;
  const int zone = Format(text + length, kStampRoom - static_cast<size_t>(length), TRQ_TEXT(" %c%02d:%02d"),
                          static_cast<Char>(offset < 0 ? u'-' : u'+'), magnitude / 60, magnitude % 60);
  return zone < 0 ? TextLength(text) : static_cast<size_t>(length + zone);
}

// The seconds form of a stamp of the local time `local` in a zone `offset`
// minutes east of UTC, into `text` (kStampRoom characters); its length.
size_t WriteSecondsStamp(const tm& local, int offset, Char* text) {
  const int length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d"), local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length < 0 ? TextLength(text) : AppendZone(text, length, offset);
}

// The milliseconds form: the milliseconds come from the clock, so the date
// and time are the clock's, not the value's; the zone is the value's.
size_t WriteMillisecondsStamp(int offset, Char* text) {
  os::LocalClock clock{};
  os::CurrentLocalClock(&clock);
  const int length = Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d"), clock.year, clock.month,
                            clock.day, clock.hour, clock.minute, clock.second, clock.millisecond);
  return length < 0 ? TextLength(text) : AppendZone(text, length, offset);
}

constexpr size_t kZoneKeyRoom = 64;

// Each thread's last conversion of a value, with its stamp in the seconds
// form once one was asked for. The conversions into local time and UTC and
// the formatting are most of the cost of a stamp, and a program that logs
// writes many lines within one second. What the stamp depends on is the key:
// the value, and the zone as the platform names it; where the platform
// cannot name it (LocalZoneKey fails), nothing is kept. The style is read on
// every call, and the milliseconds form takes only the zone offset from here.
// A plain record: the thread's one starts zeroed (not valid), and a scratch
// one on the stack is filled before it is read.
struct KeptConversion {
  bool valid;  // the fields below belong to value and zone
  int32_t value;
  char zone[kZoneKeyRoom];
  tm local;
  int offset;
  bool has_seconds_stamp;
  size_t seconds_length;
  Char seconds_stamp[kStampRoom];
};

thread_local KeptConversion t_kept_conversion;

// The kept conversion of `value`, converted anew unless the kept one is of
// the same value and zone; null when the platform cannot convert the value.
// Where the zone has no name, `scratch` takes the conversion and the
// thread's record is never touched.
KeptConversion* ConversionOf(int32_t value, KeptConversion* scratch) {
  char zone[kZoneKeyRoom];
  const bool nameable = os::LocalZoneKey(zone, sizeof zone);
  KeptConversion& kept = nameable ? t_kept_conversion : *scratch;
  if (nameable && kept.valid && kept.value == value && strcmp(kept.zone, zone) == 0) return &kept;
  kept.valid = false;
  // Each conversion writes into a record of its own, so nothing needs to be
  // copied between them.
  tm utc{};
  if (!os::LocalTime(value, &kept.local) || !os::UtcTime(value, &utc)) return nullptr;
  kept.value = value;
  kept.offset = ZoneOffsetMinutes(kept.local, utc);
  kept.has_seconds_stamp = false;
  if (nameable) {
    memcpy(kept.zone, zone, sizeof zone);
    kept.valid = true;
  }
  return &kept;
}

// Writes the whole time stamp of `value` into `text` (kStampRoom characters)
// and returns its length. A value that the platform cannot convert gives the
// empty text: no stamp is better than a wrong one. Every 32-bit value
// converts on both platforms, those before 1970 included, so that is a
// safeguard only.
size_t WriteTimeStamp(int32_t value, Char* text) {
  text[0] = 0;
  KeptConversion scratch;
  KeptConversion* kept = ConversionOf(value, &scratch);
  if (kept == nullptr) return 0;
  if (TimeStampStyle() == kTimeStampMilliseconds) return WriteMillisecondsStamp(kept->offset, text);
  if (!kept->has_seconds_stamp) {
    kept->seconds_length = WriteSecondsStamp(kept->local, kept->offset, kept->seconds_stamp);
    kept->has_seconds_stamp = true;
  }
  memcpy(text, kept->seconds_stamp, (kept->seconds_length + 1) * sizeof(Char));
  return kept->seconds_length;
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

// The value of a stamp with a zone: its date and time less the zone's offset
// (any sign but '-' counts as '+'), unwrapped. The milliseconds are not used.
int64_t ZonedStampSeconds(const ParsedStamp& p) {
  const int64_t direction = p.sign == u'-' ? -1 : 1;
  return UtcCalendarSeconds(p.year, static_cast<int64_t>(p.month) - 1, p.day, p.hour - direction * p.zone_hours,
                            p.minute - direction * p.zone_minutes, p.second);
}

// The broken-down local time of a stamp without a zone, fields as read (the
// conversion takes them out of range), daylight saving as the platform finds
// it.
tm LocalCalendarOf(const ParsedStamp& p) {
  tm t{};
  t.tm_year = Wrap32(static_cast<int64_t>(p.year) - 1900);
  t.tm_mon = Wrap32(static_cast<int64_t>(p.month) - 1);
  t.tm_mday = p.day;
  t.tm_hour = p.hour;
  t.tm_min = p.minute;
  t.tm_sec = p.second;
  t.tm_isdst = -1;
  return t;
}

// TRQTimeParseString. A stamp with a zone whose value lies outside the
// 32-bit range counts as no time stamp: wrapped, it would name a time some
// 136 years away (a stamp of 1901 with a local-mean-time offset would come
// out in 2038).
unsigned int ParseTimeStamp(const Char* text, long* timeValue) {
  static const Char kOperation[] = TRQ_TEXT("TRQTimeParseString");
  if (text == nullptr || timeValue == nullptr) {
    return Fail(kUnit, kLineParseArgumentMissing, TRQ_ERR_INVALID_ARG, kOperation);
  }
  ParsedStamp stamp;
  switch (ScanTimeStamp(text, &stamp)) {
    case StampKind::kWithZone: {
      const int64_t seconds = ZonedStampSeconds(stamp);
      if (seconds < INT32_MIN || seconds > INT32_MAX) break;
      *timeValue = static_cast<long>(seconds);
      return TRQ_ERR_SUCCESS;
    }
    case StampKind::kWithoutZone:
      // -1 when the platform cannot convert it, and still success.
      *timeValue = static_cast<long>(os::LocalTimeToValue(LocalCalendarOf(stamp)));
      return TRQ_ERR_SUCCESS;
    case StampKind::kNone: break;
  }
  *timeValue = -1;
  return Fail(kUnit, kLineParseNoTimeStamp, TRQ_ERR_NOT_FOUND, kOperation);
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
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQTimeCalcString"), [&] {
    if (destination == nullptr || capacity == 0) return TRQ_ERR_SUCCESS;
    trq::Char stamp[trq::kStampRoom];
    trq::WriteTimeStamp(trq::TimeValueOf(timeValue), stamp);
    trq::CopyTerminated(destination, stamp, capacity);
    return TRQ_ERR_SUCCESS;
  });
}

// A null calendar time stores -1 (the library's "no time", as for a text
// that is no time stamp); a null out pointer is left alone. Never fails.
TRQ_API unsigned int TRQTimeMkGMTTime(const struct tm* utc, long* timeValue) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQTimeMkGMTTime"), [&] {
    if (timeValue == nullptr) return TRQ_ERR_SUCCESS;
    *timeValue = utc == nullptr ? -1L : static_cast<long>(trq::UtcCalendarToValue(*utc));
    return TRQ_ERR_SUCCESS;
  });
}

TRQ_API unsigned int TRQTimeParseString(const TRQ_WCHAR* text, long* timeValue) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQTimeParseString"), [&] { return trq::ParseTimeStamp(text, timeValue); });
}

}  // extern "C"
