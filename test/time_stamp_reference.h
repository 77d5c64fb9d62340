// Reference forms of TRQTimeParseString and TRQTimeCalcString written the
// plain way, for the tests and the fuzz target that compare the library's
// own forms with them: the parser runs the general scanner over the three
// stamp formats in turn, the formatter takes the local and the UTC
// broken-down time and the general formatter.
#ifndef TRQ_TEST_TIME_STAMP_REFERENCE_H_
#define TRQ_TEST_TIME_STAMP_REFERENCE_H_

#include <stdint.h>

#include <string>

#include "TRQCommon.h"
#include "os/os.h"
#include "time_stamp.h"
#include "wformat.h"
#include "wscan.h"

namespace trq_reference {

using Char = TRQ_WCHAR;

// Rounds towards negative infinity where plain division rounds towards zero: -1 / 12 gives 0 with
// a remainder, so the result is lowered to -1. `b` must not be 0.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// `month` counts from 0 and `day` from 1. Month 12 carries into January of the next year and -1
// into December of the one before; the other fields are simply added, so they may be negative or
// too large.
inline int64_t UtcSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  static const int kCommon[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const int kLeap[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
  const int64_t carry = FloorDiv(month, 12);
  year += carry;
  month -= 12 * carry;
  // Counts leap years up to and including `y`. The sum below takes the years before `year` only,
  // as `kLeap` already holds the current year's extra day.
  auto leaps = [](int64_t y) { return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400); };
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int64_t days = (year - 1970) * 365 + leaps(year - 1) - leaps(1969) + (leap ? kLeap : kCommon)[month] + day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

struct Result {
  unsigned code;
  long value;
  bool operator==(const Result& o) const { return code == o.code && value == o.value; }
};

inline Result ReferenceParse(const Char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, zh = 0, zm = 0;
  Char sign = 0;
  bool zoned = true;
  // The fullest format goes first, since the last one would also accept a zoned stamp and drop its
  // zone. Only a complete field count is a match.
  if (trq::Scan(text, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d"), &y, &mo, &d, &h, &mi, &s, &ms, &sign,
                &zh, &zm) != 10 &&
      trq::Scan(text, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d"), &y, &mo, &d, &h, &mi, &s, &sign, &zh,
                &zm) != 9) {
    if (trq::Scan(text, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d"), &y, &mo, &d, &h, &mi, &s) != 6) {
      return {TRQ_ERR_NOT_FOUND, -1};
    }
    zoned = false;
  }
  if (zoned) {
    // Both zone fields take the sign and are subtracted: 21:54 at -03:30 becomes hour 24, minute
    // 84, which is 01:24 the next day.
    const int64_t direction = sign == u'-' ? -1 : 1;
    const int64_t v = UtcSeconds(y, static_cast<int64_t>(mo) - 1, d, h - direction * zh, mi - direction * zm, s);
    // Checked in 64 bits after the zone is applied, so a value out of range is refused and not
    // wrapped.
    if (v < INT32_MIN || v > INT32_MAX) return {TRQ_ERR_NOT_FOUND, -1};
    return {0, static_cast<long>(v)};
  }
  tm t{};
  // Subtracting in 64 bits keeps an extreme scanned year or month from overflowing int.
  t.tm_year = static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(y) - 1900));
  t.tm_mon = static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(mo) - 1));
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Leaves it to the conversion to decide whether daylight saving applies.
  t.tm_isdst = -1;
  return {0, static_cast<long>(trq::os::LocalTimeToValue(t))};
}

inline std::string ReferenceStamp(int32_t value, uint32_t style) {
  tm local{}, utc{};
  if (!trq::os::LocalTime(value, &local) || !trq::os::UtcTime(value, &utc)) return "";
  int offset = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  // A year has fewer than 400 days, so these keys keep their order across a year end. With local
  // 08:59 on January 1 and UTC 23:59 on December 31, -900 minutes plus 1440 gives 540, or +09:00.
  const int64_t local_day = static_cast<int64_t>(local.tm_year) * 400 + local.tm_yday;
  const int64_t utc_day = static_cast<int64_t>(utc.tm_year) * 400 + utc.tm_yday;
  if (local_day > utc_day) offset += 1440;
  if (local_day < utc_day) offset -= 1440;
  Char text[112];
  int length;
  if (style == trq::kTimeStampMilliseconds) {
    trq::os::LocalClock c{};
    trq::os::CurrentLocalClock(&c);
    length = trq::Format(text, 112, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d.%03d"), c.year, c.month, c.day, c.hour,
                         c.minute, c.second, c.millisecond);
  } else {
    length = trq::Format(text, 112, TRQ_TEXT("%04d/%02d/%02d %02d:%02d:%02d"), local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  // Split off the sign first, or -210 would give -3 and -30 instead of 03:30.
  const int magnitude = offset < 0 ? -offset : offset;
  trq::Format(text + length, 112 - static_cast<size_t>(length), TRQ_TEXT(" %c%02d:%02d"),
              static_cast<Char>(offset < 0 ? u'-' : u'+'), magnitude / 60, magnitude % 60);
  std::string narrow;
  for (size_t i = 0; i < 112 && text[i] != 0; ++i) narrow += static_cast<char>(text[i]);
  return narrow;
}

}  // namespace trq_reference

#endif  // TRQ_TEST_TIME_STAMP_REFERENCE_H_
