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

// The zone's offset in minutes from the offset in seconds that the local
// conversion gives, where that is a whole number of minutes: then the
// difference of the two broken-down forms (ZoneOffsetMinutes) is exactly
// that many minutes, whatever the second. An offset with seconds (a local
// mean time) differs by the minute the seconds carry into, so it needs the
// UTC form too: false.
bool OffsetMinutesOf(int32_t offset_seconds, int* minutes) {
  if (offset_seconds % 60 != 0 || offset_seconds <= -86400 || offset_seconds >= 86400) return false;
  *minutes = offset_seconds / 60;
  return true;
}

// The stamps are written digit by digit at fixed positions: as
// "%04d"/"%02d"/"%03d" write them for fields of 0 to 9999, 99 and 999.
// A field out of that range (a clock or a zone that no platform gives)
// takes the general formatter, which writes exactly the same text.
bool FitsDigits(int value, int limit) { return value >= 0 && value <= limit; }

Char* PutDigits(Char* out, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<Char>(u'0' + value % 10);
    value /= 10;
  }
  return out + count;
}

// " +hh:mm" or " -hh:mm" of an offset in minutes at `out`; the end.
Char* PutZone(Char* out, int offset) {
  const int magnitude = offset < 0 ? -offset : offset;
  *out++ = u' ';
  *out++ = offset < 0 ? u'-' : u'+';
  out = PutDigits(out, magnitude / 60, 2);
  *out++ = u':';
  return PutDigits(out, magnitude % 60, 2);
}

// Date, time and, in the milliseconds form, milliseconds of a stamp.
struct StampFields {
  int year, month, day, hour, minute, second, millisecond;
  bool has_milliseconds;
};

bool FitsFixedPositions(const StampFields& f, int offset) {
  return FitsDigits(f.year, 9999) && FitsDigits(f.month, 99) && FitsDigits(f.day, 99) && FitsDigits(f.hour, 99) &&
         FitsDigits(f.minute, 99) && FitsDigits(f.second, 99) &&
         (!f.has_milliseconds || FitsDigits(f.millisecond, 999)) && offset >= -5999 && offset <= 5999;
}

// The whole stamp of `f` in a zone `offset` minutes east of UTC into `text`
// (kStampRoom characters, which hold any fields), terminated; its length.
size_t WriteStamp(const StampFields& f, int offset, Char* text) {
  if (!FitsFixedPositions(f, offset)) {
    const int magnitude = offset < 0 ? -offset : offset;
    const Char sign = static_cast<Char>(offset < 0 ? u'-' : u'+');
    const int length =
        f.has_milliseconds
            ? Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d"), f.year, f.month,
                     f.day, f.hour, f.minute, f.second, f.millisecond, sign, magnitude / 60, magnitude % 60)
            : Format(text, kStampRoom, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d"), f.year, f.month, f.day,
                     f.hour, f.minute, f.second, sign, magnitude / 60, magnitude % 60);
    return length < 0 ? TextLength(text) : static_cast<size_t>(length);
  }
  Char* out = PutDigits(text, f.year, 4);
  *out++ = u'/';
  out = PutDigits(out, f.month, 2);
  *out++ = u'/';
  out = PutDigits(out, f.day, 2);
  *out++ = u' ';
  out = PutDigits(out, f.hour, 2);
  *out++ = u':';
  out = PutDigits(out, f.minute, 2);
  *out++ = u':';
  out = PutDigits(out, f.second, 2);
  if (f.has_milliseconds) {
    *out++ = u'.';
    out = PutDigits(out, f.millisecond, 3);
  }
  out = PutZone(out, offset);
  *out = 0;
  return static_cast<size_t>(out - text);
}

// The seconds form of a stamp of the local time `local` in a zone `offset`
// minutes east of UTC, into `text` (kStampRoom characters); its length.
size_t WriteSecondsStamp(const tm& local, int offset, Char* text) {
  const StampFields f = {
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0, false};
  return WriteStamp(f, offset, text);
}

// The milliseconds form: the milliseconds come from the clock, so the date
// and time are the clock's, not the value's; the zone is the value's.
size_t WriteMillisecondsStamp(int offset, Char* text) {
  os::LocalClock clock{};
  os::CurrentLocalClock(&clock);
  const StampFields f = {clock.year,   clock.month,  clock.day,         clock.hour,
                         clock.minute, clock.second, clock.millisecond, true};
  return WriteStamp(f, offset, text);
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
  int32_t offset_seconds = 0;
  const bool converted = nameable ? os::LocalTimeInKeyedZone(value, &kept.local, &offset_seconds)
                                  : os::LocalTimeAndOffset(value, &kept.local, &offset_seconds);
  if (!converted) return nullptr;
  if (!OffsetMinutesOf(offset_seconds, &kept.offset)) {
    tm utc{};
    if (!os::UtcTime(value, &utc)) return nullptr;
    kept.offset = ZoneOffsetMinutes(kept.local, utc);
  }
  kept.value = value;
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

// A stamp is read as the C library's wide scanf reads the formats
//   1 "%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d"  (with a zone)
//   2 "%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d"       (with a zone)
//   3 "%04d/%02d/%02d %02d:%02d:%02d"                   (local time)
// tried in this order, the first that fills all its fields taken. The three
// share their first six fields, which read the same text each time, so one
// pass reads those and then tries what may follow the seconds: the tail of
// format 1, else that of format 2, else the stamp is of format 3. Text after
// the accepted part is not read.

struct ParsedStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  Char sign = 0;
  int zone_hours = 0, zone_minutes = 0;
};

enum class StampKind { kNone, kWithZone, kWithoutZone };

bool IsScanDigit(Char c) { return c >= u'0' && c <= u'9'; }

void SkipScanSpace(const Char*& p) {
  while (IsScanSpace(*p)) ++p;
}

// A "%<width>d" field, by the scanner's own rules.
bool ReadField(const Char*& p, int width, int* out) { return ScanInteger(p, static_cast<size_t>(width), out); }

bool ReadLiteral(const Char*& p, Char c) {
  if (*p != c) return false;
  ++p;
  return true;
}

// " %c%02d:%02d": the zone, its sign whatever character comes first after
// any white space.
bool ReadZone(const Char* p, ParsedStamp* s) {
  SkipScanSpace(p);
  if (*p == 0) return false;
  s->sign = *p++;
  return ReadField(p, 2, &s->zone_hours) && ReadLiteral(p, u':') && ReadField(p, 2, &s->zone_minutes);
}

// Whether `text` begins with `shape`, in which 'D' stands for a digit and
// every other character for itself. Stops at the first difference, so a
// shorter text is never read past its terminator.
bool HasShape(const Char* text, const char* shape) {
  for (; *shape != 0; ++text, ++shape) {
    if (*shape == 'D' ? !IsScanDigit(*text) : *text != static_cast<Char>(*shape)) return false;
  }
  return true;
}

int TwoDigits(const Char* p) { return (p[0] - u'0') * 10 + (p[1] - u'0'); }

// The stamps that the library writes, read at their fixed positions: what
// the general reading below gives for them, without its steps. Any other
// text (more white space, signs, short fields) is left to that reading:
// false.
bool ReadFixedPositions(const Char* t, ParsedStamp* s, StampKind* kind) {
  if (!HasShape(t, "DDDD/DD/DD DD:DD:DD")) return false;
  // What follows the seconds: ".ddd " and the zone (format 1), the zone's
  // sign after white space or at once (format 2), or the end (format 3).
  const Char* zone = nullptr;
  if (t[19] == u'.') {
    if (!HasShape(t + 20, "DDD ")) return false;
    zone = t + 24;
  } else if (IsScanSpace(t[19])) {
    zone = t + 20;
  } else if (t[19] != 0) {
    zone = t + 19;
  }
  if (zone != nullptr && (zone[0] == 0 || IsScanSpace(zone[0]) || !HasShape(zone + 1, "DD:DD"))) return false;
  s->year = TwoDigits(t) * 100 + TwoDigits(t + 2);
  s->month = TwoDigits(t + 5);
  s->day = TwoDigits(t + 8);
  s->hour = TwoDigits(t + 11);
  s->minute = TwoDigits(t + 14);
  s->second = TwoDigits(t + 17);
  if (zone == nullptr) {
    *kind = StampKind::kWithoutZone;
    return true;
  }
  s->sign = zone[0];
  s->zone_hours = TwoDigits(zone + 1);
  s->zone_minutes = TwoDigits(zone + 4);
  *kind = StampKind::kWithZone;
  return true;
}

StampKind ScanTimeStamp(const Char* text, ParsedStamp* s) {
  StampKind kind = StampKind::kNone;
  if (ReadFixedPositions(text, s, &kind)) return kind;
  const Char* p = text;
  if (!ReadField(p, 4, &s->year) || !ReadLiteral(p, u'/') || !ReadField(p, 2, &s->month) || !ReadLiteral(p, u'/') ||
      !ReadField(p, 2, &s->day)) {
    return StampKind::kNone;
  }
  SkipScanSpace(p);
  if (!ReadField(p, 2, &s->hour) || !ReadLiteral(p, u':') || !ReadField(p, 2, &s->minute) || !ReadLiteral(p, u':') ||
      !ReadField(p, 2, &s->second)) {
    return StampKind::kNone;
  }
  const Char* tail = p;
  if (ReadLiteral(p, u'.') && ReadField(p, 3, &s->millisecond) && ReadZone(p, s)) return StampKind::kWithZone;
  if (ReadZone(tail, s)) return StampKind::kWithZone;
  return StampKind::kWithoutZone;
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

size_t CurrentTimeStampText(TRQ_WCHAR* destination, size_t capacity) {
  Char stamp[kStampRoom];
  const size_t length = WriteTimeStamp(TimeValueOf(static_cast<long>(os::CurrentTime())), stamp);
  // Cut as TRQTimeCalcString cuts a stamp for a small capacity.
  if (length < capacity) {
    memcpy(destination, stamp, (length + 1) * sizeof(Char));
    return length;
  }
  return CopyTerminated(destination, stamp, capacity);
}

}  // namespace trq

extern "C" {

// A capacity too small for the whole stamp gets as much of it as fits,
// terminated; capacity 0 or a null destination gets nothing. Never fails.
TRQ_API unsigned int TRQTimeCalcString(long timeValue, TRQ_WCHAR* destination, unsigned int capacity) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQTimeCalcString"), [&] {
    if (destination == nullptr || capacity == 0) return TRQ_ERR_SUCCESS;
    trq::Char stamp[trq::kStampRoom];
    const size_t length = trq::WriteTimeStamp(trq::TimeValueOf(timeValue), stamp);
    if (length < capacity) {
      memcpy(destination, stamp, (length + 1) * sizeof(trq::Char));
    } else {
      trq::CopyTerminated(destination, stamp, capacity);
    }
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
