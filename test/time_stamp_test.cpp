// Time stamps: the text of a time value in the local zone, its parsing back,
// and the UTC calendar arithmetic.
//
// Tests whose names begin with TimeZone need a zone. Off Windows they set it
// through TZ for their own length. Under Wine the system zone is the one
// that TZ named on the host when the program started, so there each zone's
// tests run in a program started with that TZ (see test/CMakeLists.txt) and
// are skipped in every other.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "error_record.h"
#include "os/os.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

using trq_test::Char;
using trq_test::N;
using trq_test::Text;
using trq_test::W;

// ---- Fixtures ------------------------------------------------------------------

// Puts the process into a time zone for the life of a scope.
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) {
    const char* current = getenv("TZ");
#if defined(_WIN32)
    active_ = current != nullptr && zone == current;
#else
    had_zone_ = current != nullptr;
    if (had_zone_) saved_ = current;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    active_ = true;
#endif
  }
  ~ZoneScope() {
#if !defined(_WIN32)
    if (had_zone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool had_zone_ = false;
  std::string saved_;
};

#define ENTER_ZONE(zone)                                                                         \
  ZoneScope zone_scope(zone);                                                                    \
  if (!zone_scope.active())                                                                      \
  GTEST_SKIP() << "this program follows the zone TZ named at its start; the cases of " << (zone) \
               << " run in the test entry started with TZ=" << (zone)

// Restores the time-stamp style after a test.
class StyleScope {
 public:
  explicit StyleScope(uint32_t style) : saved_(trq::TimeStampStyle()) { trq::SetTimeStampStyle(style); }
  ~StyleScope() { trq::SetTimeStampStyle(saved_); }

 private:
  uint32_t saved_;
};

// A clock that stands still, in place of the platform's for a scope.
class FixedClock {
 public:
  FixedClock(int32_t now, trq::os::LocalClock local) : saved_(trq::os::time_pieces()) {
    Now() = now;
    Local() = local;
    trq::os::time_pieces().current_time = [] { return Now(); };
    trq::os::time_pieces().current_local_clock = [](trq::os::LocalClock* out) { *out = Local(); };
  }
  ~FixedClock() { trq::os::time_pieces() = saved_; }

 private:
  static int32_t& Now() {
    static int32_t now;
    return now;
  }
  static trq::os::LocalClock& Local() {
    static trq::os::LocalClock local;
    return local;
  }
  trq::os::TimePieces saved_;
};

std::string Stamp(long value, unsigned capacity = 64) {
  Char buffer[64];
  EXPECT_EQ(TRQTimeCalcString(value, buffer, capacity), 0u);
  return N(buffer, 64);
}

struct Parsed {
  unsigned code;
  long value;
};

Parsed Parse(const std::string& text) {
  Parsed p{0, 12345};
  p.code = TRQTimeParseString(W(text).c_str(), &p.value);
  return p;
}

// ---- TRQTimeMkGMTTime --------------------------------------------------------------

struct Calendar {
  int year, month, day, hour, minute, second;  // month 1-12 as written, out of range allowed
  long expected;
};

tm TmOf(const Calendar& c) {
  tm t;
  memset(&t, 0x7F, sizeof t);  // fields the function must not read hold nonsense
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  return t;
}

TEST(MkGMTTime, CalendarTimesGiveTheirValues) {
  const Calendar cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2018, 4, 5, 1, 24, 44, 1522891484},
      {2038, 1, 19, 3, 14, 7, 2147483647},
      {2038, 1, 19, 3, 14, 8, -2147483647L - 1},  // one second later wraps
      {1901, 12, 13, 20, 45, 52, -2147483647L - 1},
      {1901, 12, 13, 20, 45, 51, 2147483647},  // one second earlier wraps the other way
      {1969, 12, 31, 23, 59, 59, -1},
      {2106, 2, 7, 6, 28, 16, 0},  // 2^32 seconds after 1970 wraps to 0
      {2020, 1, 15, 0, 0, 0, 1579046400},
      {2020, 2, 29, 0, 0, 0, 1582934400},
      {2020, 3, 1, 0, 0, 0, 1583020800},
      {2020, 3, 0, 0, 0, 0, 1582934400},                                            // day 0: the last day of February
      {2019, 3, 0, 0, 0, 0, 1551312000},                                            // 2019-02-28, a common year
      {2000, 3, 1, 0, 0, 0, 951868800},                                             // 2000 is a leap year
      {2100, 3, 1, 0, 0, 0, static_cast<long>(static_cast<int32_t>(4107542400u))},  // 2100 is not
      {2019, 13, 1, 0, 0, 0, 1577836800},                                           // month 12 (0-based): January 2020
      {2020, 0, 1, 0, 0, 0, 1575158400},                                            // month -1: December 2019
      {2020, -11, 1, 0, 0, 0, 1546300800},                                          // month -12: January 2019
      {2020, -12, 1, 0, 0, 0, 1543622400},                                          // month -13: December 2018
      {2018, 4, 4, 24, 0, 0, 1522886400},                                           // hour 24: the next midnight
      {2018, 4, 5, 0, 0, -1, 1522886399},                                           // negative fields count backwards
      {2018, 4, 5, 10, -516, 44, 1522891484},                                       // minutes out of range
      {2018, 4, 5, 0, 0, 86400 * 3, 1523145600},
  };
  for (const Calendar& c : cases) {
    tm t = TmOf(c);
    long value = 12345;
    EXPECT_EQ(TRQTimeMkGMTTime(&t, &value), 0u);
    EXPECT_EQ(value, c.expected) << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
                                 << c.second;
  }
}

TEST(MkGMTTime, InvertsThePlatformsUtcConversionOverTheWholeRange) {
  // Steps of a prime number of seconds visit every kind of day and time.
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 7919 * 101) {
    tm utc{};
    ASSERT_TRUE(trq::os::UtcTime(static_cast<int32_t>(v), &utc)) << v;
    long value = 0;
    TRQTimeMkGMTTime(&utc, &value);
    ASSERT_EQ(value, v);
  }
}

TEST(MkGMTTime, NullPointersAreHarmless) {
  long value = 12345;
  EXPECT_EQ(TRQTimeMkGMTTime(nullptr, &value), 0u);
  EXPECT_EQ(value, -1);
  tm t = TmOf({2018, 4, 5, 1, 24, 44, 0});
  EXPECT_EQ(TRQTimeMkGMTTime(&t, nullptr), 0u);
  EXPECT_EQ(TRQTimeMkGMTTime(nullptr, nullptr), 0u);
}

TEST(MkGMTTime, ExtremeFieldsWrapWithoutOverflow) {
  tm t{};
  t.tm_year = INT_MAX;
  t.tm_mon = INT_MAX;
  t.tm_mday = INT_MAX;
  t.tm_hour = INT_MAX;
  t.tm_min = INT_MAX;
  t.tm_sec = INT_MAX;
  long value = 0;
  EXPECT_EQ(TRQTimeMkGMTTime(&t, &value), 0u);
  t.tm_year = t.tm_mon = t.tm_mday = t.tm_hour = t.tm_min = t.tm_sec = INT_MIN;
  EXPECT_EQ(TRQTimeMkGMTTime(&t, &value), 0u);  // the sanitizer build checks the arithmetic
}

// ---- TRQTimeCalcString in each zone ---------------------------------------------------------

struct StampCase {
  long value;
  const char* text;
};

struct ZoneCases {
  const char* zone;
  std::vector<StampCase> cases;
};
// Test names and listings show the case by its zone.
void PrintTo(const ZoneCases& c, std::ostream* os) { *os << c.zone; }

const ZoneCases kZones[] = {
    {"UTC",
     {{0, "1970/01/01 00:00:00 +00:00"},
      {1522891484, "2018/04/05 01:24:44 +00:00"},
      {-1, "1969/12/31 23:59:59 +00:00"},
      {-2147483647L - 1, "1901/12/13 20:45:52 +00:00"},
      {2147483647, "2038/01/19 03:14:07 +00:00"}}},
    {"Asia/Tokyo",
     {{0, "1970/01/01 09:00:00 +09:00"},
      {1522891484, "2018/04/05 10:24:44 +09:00"},
      {1514764799, "2018/01/01 08:59:59 +09:00"},  // a day ahead, over the year end
      {-1, "1970/01/01 08:59:59 +09:00"}}},
    {"Asia/Kolkata", {{1522891484, "2018/04/05 06:54:44 +05:30"}, {1546286400, "2019/01/01 01:30:00 +05:30"}}},
    {"America/St_Johns",
     {{1516017600, "2018/01/15 08:30:00 -03:30"},
      {1514772000, "2017/12/31 22:30:00 -03:30"},    // a day behind, over the year end
      {1522891484, "2018/04/04 22:54:44 -02:30"}}},  // daylight saving
    {"Pacific/Kiritimati",
     {{1522891484, "2018/04/05 15:24:44 +14:00"},
      {1514721600, "2018/01/01 02:00:00 +14:00"},  // a day ahead, over the year end
      {1522922400, "2018/04/06 00:00:00 +14:00"}}},
    {"Pacific/Honolulu",
     {{1514782800, "2017/12/31 19:00:00 -10:00"},  // a day behind, over the year end
      {1522891484, "2018/04/04 15:24:44 -10:00"},
      {1522922399, "2018/04/04 23:59:59 -10:00"}}},
    {"America/New_York",
     {{1514764799, "2017/12/31 18:59:59 -05:00"},
      {1520751599, "2018/03/11 01:59:59 -05:00"},  // daylight saving begins
      {1520751600, "2018/03/11 03:00:00 -04:00"},
      {1522891484, "2018/04/04 21:24:44 -04:00"},
      {1541311199, "2018/11/04 01:59:59 -04:00"},  // and ends: 01:00-01:59 comes twice
      {1541311200, "2018/11/04 01:00:00 -05:00"}}},
    {"Europe/Berlin",
     {{0, "1970/01/01 01:00:00 +01:00"},
      {1514763000, "2018/01/01 00:30:00 +01:00"},
      {1521939599, "2018/03/25 01:59:59 +01:00"},  // daylight saving begins
      {1521939600, "2018/03/25 03:00:00 +02:00"},
      {1540688399, "2018/10/28 02:59:59 +02:00"},  // and ends: 02:00-02:59 comes twice
      {1540688400, "2018/10/28 02:00:00 +01:00"}}},
};

// Neighbours of the range's ends wrap, as the library takes values.
long Wrap32(long v) { return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v))); }

class TimeZoneStamps : public ::testing::TestWithParam<ZoneCases> {};

// The stamp of value, parsed with its zone and without it. Without the zone
// the local time may be ambiguous (when the clocks go back), so that value
// is checked by the local date and time it stands for.
void ExpectRoundTrip(long value, const std::string& text) {
  Parsed with_zone = Parse(text);
  EXPECT_EQ(with_zone.code, 0u) << text;
  EXPECT_EQ(with_zone.value, value) << text;
  Parsed local = Parse(text.substr(0, 19));
  EXPECT_EQ(local.code, 0u) << text;
  EXPECT_EQ(Stamp(local.value).substr(0, 19), text.substr(0, 19)) << text << " read as local time";
}

TEST_P(TimeZoneStamps, ValuesGiveTheirLocalTimeAndZone) {
  ENTER_ZONE(GetParam().zone);
  StyleScope style(0);
  for (const StampCase& c : GetParam().cases) {
    const std::string text = Stamp(c.value);
    EXPECT_EQ(text, c.text) << "value " << c.value;
    ExpectRoundTrip(c.value, text);
  }
}

TEST_P(TimeZoneStamps, SecondsFormParsesBackOverAYearAndAroundEachCase) {
  ENTER_ZONE(GetParam().zone);
  StyleScope style(0);
  std::vector<long> values;
  for (long v = 1514160000; v < 1546732800; v += 3607) values.push_back(v);  // 2017-12-25 to 2019-01-06
  for (const StampCase& c : GetParam().cases) {
    for (long d = -5400; d <= 5400; d += 60) values.push_back(Wrap32(c.value + d));
  }
  for (long v : values) {
    const std::string text = Stamp(v);
    ASSERT_EQ(text.size(), 26u) << v;
    Parsed p = Parse(text);
    ASSERT_EQ(p.code, 0u) << text;
    ASSERT_EQ(p.value, v) << text;
  }
  for (const StampCase& c : GetParam().cases) {
    for (long d = -5400; d <= 5400; d += 60) ExpectRoundTrip(Wrap32(c.value + d), Stamp(Wrap32(c.value + d)));
  }
}

std::string ZoneTestName(const ::testing::TestParamInfo<ZoneCases>& info) {
  std::string name = info.param.zone;
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneStamps, ::testing::ValuesIn(kZones), ZoneTestName);

// Every minute of one UTC hour starting at `hour_start` shows `zone`.
void ExpectZoneAtEveryMinute(long hour_start, const std::string& zone) {
  for (long minute = 0; minute < 60; ++minute) {
    const long value = hour_start + minute * 60 + 7;
    const std::string text = Stamp(value);
    EXPECT_EQ(text.substr(19), zone) << text;
    EXPECT_EQ(Parse(text).value, value) << text;
  }
}

TEST(TimeZoneHalfHours, PlusFiveThirtyAtEveryMinuteOfTheHour) {
  ENTER_ZONE("Asia/Kolkata");
  ExpectZoneAtEveryMinute(1522890000, " +05:30");  // 2018-04-05 01:00 UTC
}

TEST(TimeZoneHalfHours, MinusThreeThirtyAtEveryMinuteOfTheHour) {
  ENTER_ZONE("America/St_Johns");
  ExpectZoneAtEveryMinute(1516014000, " -03:30");  // 2018-01-15 11:00 UTC
}

// ---- The milliseconds form -----------------------------------------------------------------

TEST(TimeZoneMilliseconds, DateAndTimeComeFromTheClockAndTheZoneFromTheValue) {
  ENTER_ZONE("America/New_York");
  StyleScope style(trq::kTimeStampMilliseconds);
  FixedClock clock(1522891484, {2018, 4, 4, 21, 24, 44, 7});
  struct Case {
    long value;
    const char* text;
  };
  const Case cases[] = {
      {1522891484, "2018/04/04 21:24:44.007 -04:00"},
      {0, "2018/04/04 21:24:44.007 -05:00"},  // the value's zone, whatever the clock says
      {1514764799, "2018/04/04 21:24:44.007 -05:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Stamp(c.value), c.text) << c.value;
  Parsed p = Parse(Stamp(1522891484));
  EXPECT_EQ(p.value, 1522891484);  // the milliseconds are read and dropped
}

TEST(TimeZoneMilliseconds, OnlyStyleOneSelectsIt) {
  ENTER_ZONE("Asia/Tokyo");
  FixedClock clock(1522891484, {2001, 2, 3, 4, 5, 6, 999});
  struct Case {
    uint32_t style;
    const char* text;
  };
  const Case cases[] = {
      {0, "2018/04/05 10:24:44 +09:00"},
      {1, "2001/02/03 04:05:06.999 +09:00"},
      {2, "2018/04/05 10:24:44 +09:00"},
      {0xFFFFFFFFu, "2018/04/05 10:24:44 +09:00"},
  };
  for (const Case& c : cases) {
    StyleScope style(c.style);
    EXPECT_EQ(Stamp(1522891484), c.text) << "style " << c.style;
    Char buffer[64];
    EXPECT_EQ(trq::CurrentTimeStamp(buffer, 64), 0u);
    EXPECT_EQ(N(buffer, 64), c.text) << "current stamp, style " << c.style;
  }
}

TEST(CurrentTimeStamp, EitherFormParsesBackToItsSecond) {
  for (uint32_t style : {0u, 1u}) {
    StyleScope scope(style);
    Char buffer[64];
    const int32_t before = trq::os::CurrentTime();
    EXPECT_EQ(trq::CurrentTimeStamp(buffer, 64), 0u);
    const int32_t after = trq::os::CurrentTime();
    const std::string text = N(buffer, 64);
    EXPECT_EQ(text.size(), style == 1 ? 30u : 26u) << text;
    Parsed p = Parse(text);
    EXPECT_EQ(p.code, 0u) << text;
    EXPECT_GE(p.value, before) << text;
    EXPECT_LE(p.value, after) << text;
  }
}

TEST(TimeStampThreads, ThreadsStampAndParseAtOnce) {
  // In whatever zone the program has: each thread's results must equal
  // those of one thread alone.
  StyleScope style(0);
  std::vector<long> values;
  std::vector<std::string> texts;
  for (long v = 1514160000; v < 1546732800; v += 86400 * 3 + 3607) {
    values.push_back(v);
    texts.push_back(Stamp(v));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < values.size(); ++i) {
          Char buffer[64];
          TRQTimeCalcString(values[i], buffer, 64);
          long back = 0;
          if (N(buffer, 64) != texts[i] || TRQTimeParseString(buffer, &back) != 0 || back != values[i]) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A thread keeps its last conversion; every stamp must still follow each
// change of what its text depends on: the second and the style in one zone
// (in every build), and the zone (where it can change while the program
// runs).
TEST(RepeatedStamps, FollowTheSecondAndTheStyle) {
  ENTER_ZONE("Asia/Tokyo");
  FixedClock clock(1522891485, {2001, 2, 3, 4, 5, 6, 999});
  StyleScope style(0);
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  EXPECT_EQ(Stamp(1522891485), "2018/04/05 10:24:45 +09:00");
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  {
    StyleScope milliseconds(trq::kTimeStampMilliseconds);
    EXPECT_EQ(Stamp(1522891484), "2001/02/03 04:05:06.999 +09:00");
  }
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  Char buffer[64];
  EXPECT_EQ(trq::CurrentTimeStamp(buffer, 64), 0u);
  EXPECT_EQ(N(buffer, 64), "2018/04/05 10:24:45 +09:00");
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
}

TEST(RepeatedStamps, FollowTheZone) {
#if defined(_WIN32)
  GTEST_SKIP() << "the zone cannot change while the program runs here";
#else
  FixedClock clock(1522891485, {2001, 2, 3, 4, 5, 6, 999});
  StyleScope style(0);
  ZoneScope tokyo("Asia/Tokyo");
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  {
    ZoneScope new_york("America/New_York");
    EXPECT_EQ(Stamp(1522891484), "2018/04/04 21:24:44 -04:00");
    {
      ZoneScope utc("");  // an empty TZ is UTC, whatever the zone file says
      EXPECT_EQ(Stamp(1522891484), "2018/04/05 01:24:44 +00:00");
    }
    EXPECT_EQ(Stamp(1522891484), "2018/04/04 21:24:44 -04:00");
  }
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  {
    StyleScope milliseconds(trq::kTimeStampMilliseconds);
    EXPECT_EQ(Stamp(1522891484), "2001/02/03 04:05:06.999 +09:00");
    ZoneScope new_york("America/New_York");
    EXPECT_EQ(Stamp(1522891484), "2001/02/03 04:05:06.999 -04:00");
  }
  EXPECT_EQ(Stamp(1522891484), "2018/04/05 10:24:44 +09:00");
  {
    // Unset, TZ means the zone file; an empty TZ is still UTC.
    ZoneScope unset("UTC");
    unsetenv("TZ");
    tzset();
    const std::string from_zone_file = Stamp(1522891484);
    setenv("TZ", "", 1);
    tzset();
    EXPECT_EQ(Stamp(1522891484), "2018/04/05 01:24:44 +00:00") << "after " << from_zone_file;
  }
#endif
}

// ---- Capacity ------------------------------------------------------------------------------

TEST(TimeZoneStampCapacity, ShortBuffersGetACutTerminatedTextAndNothingBeyond) {
  ENTER_ZONE("Asia/Tokyo");
  FixedClock clock(1522891484, {2018, 4, 5, 10, 24, 44, 123});
  const struct {
    uint32_t style;
    std::string full;
  } forms[] = {{0, "2018/04/05 10:24:44 +09:00"}, {1, "2018/04/05 10:24:44.123 +09:00"}};
  for (const auto& form : forms) {
    StyleScope style(form.style);
    for (unsigned capacity = 0; capacity <= form.full.size() + 2; ++capacity) {
      std::vector<Char> buffer(capacity + 8, u'#');
      EXPECT_EQ(TRQTimeCalcString(1522891484, buffer.data(), capacity), 0u);
      for (size_t i = capacity; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], u'#') << "wrote past capacity " << capacity;
      }
      if (capacity == 0) continue;
      const size_t kept = capacity - 1 < form.full.size() ? capacity - 1 : form.full.size();
      EXPECT_EQ(N(buffer.data(), capacity), form.full.substr(0, kept)) << capacity;
      EXPECT_EQ(buffer[kept], 0) << capacity;
    }
  }
  EXPECT_EQ(TRQTimeCalcString(1522891484, nullptr, 64), 0u);
}

TEST(StampValue, LongIsTakenByItsLow32Bits) {
  if (sizeof(long) <= 4) GTEST_SKIP() << "long is 32 bits here";
  ZoneScope zone("UTC");
  if (!zone.active()) GTEST_SKIP() << "needs TZ=UTC";
  const long wide = static_cast<long>(0x100000000LL + 1522891484LL);
  EXPECT_EQ(Stamp(wide), "2018/04/05 01:24:44 +00:00");
  EXPECT_EQ(Stamp(static_cast<long>(0xFFFFFFFFLL)), "1969/12/31 23:59:59 +00:00");
}

// ---- TRQTimeParseString -----------------------------------------------------------------------

TEST(ParseString, StampsWithAZoneGiveTheirValueInAnyZone) {
  struct Case {
    const char* text;
    long expected;
  };
  const Case cases[] = {
      {"2018/04/05 10:24:44 +09:00", 1522891484},
      {"2018/04/05 10:24:44.999 +09:00", 1522891484},
      {"2018/04/05 01:24:44 -00:00", 1522891484},
      {"2018/04/05 01:24:44 +00:00", 1522891484},
      {"2018/04/05 04:54:44 +03:30", 1522891484},
      {"2018/04/04 21:54:44 -03:30", 1522891484},  // both zone fields are negated
      {"2018/04/05 15:24:44 +14:00", 1522891484},
      {"2018/04/04 15:24:44 -10:00", 1522891484},
      {"2018/04/05 10:24:44 +09:00,EVENT,0x00000000,text,C:\\App\\app.exe:4242:Pump:88,\"msg\"", 1522891484},
      {"2018/04/05 10:24:44.123 +09:00,ERROR,0x2700010a,more", 1522891484},
      {"2018/04/05 10:24:44 x09:00", 1522891484},     // any sign but '-' counts as '+'
      {"2018/04/05 10:24:44\t\t+09:00", 1522891484},  // white space before the sign
      {" 2018/ 4/ 5 10:24:44 + 9: 0", 1522891484},    // white space before each number
      {"2018/4/5 10:24:44 +9:0", 1522891484},
      {"2018/04/05 24:00:00 +00:00", 1522972800},  // out-of-range fields count on
      {"2018/13/01 00:00:00 +00:00", 1546300800},
      {"2038/01/19 03:14:07 +00:00", 2147483647L},  // the ends of the range
      {"1901/12/13 20:45:52 +00:00", -2147483647L - 1},
      {"1969/12/31 23:59:59 +00:00", -1},
  };
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    ZoneScope scope(zone);
    if (!scope.active()) continue;  // under Wine: the program's own zone only
    for (const Case& c : cases) {
      Parsed p = Parse(c.text);
      EXPECT_EQ(p.code, 0u) << c.text;
      EXPECT_EQ(p.value, c.expected) << c.text << " in " << zone;
    }
  }
  Parsed p = Parse("2018/04/05 10:24:44 +09:00");  // whatever zone the program has
  EXPECT_EQ(p.value, 1522891484);
}

TEST(TimeZoneParseString, StampsWithoutAZoneAreLocalTime) {
  ENTER_ZONE("Asia/Tokyo");
  struct Case {
    const char* text;
    long expected;
  };
  const Case cases[] = {
      {"2018/04/05 10:24:44", 1522891484},
      {"2018/04/05 10:24:44.123", 1522891484},    // no zone follows the milliseconds
      {"2018/04/05 10:24:44 +0900", 1522891484},  // a zone without its colon is not taken
      {"2018/04/05 10:24:44 +09", 1522891484},
      {"2018/04/05 10:24:44,EVENT,0x00000000", 1522891484},
      {"1970/01/01 09:00:00", 0},
      {"2018/04/06 00:00:-1", 1522940399},  // fields are normalised
      {"2018/03/00 09:00:00", 1519776000},  // day 0: 2018-02-28
      {"1970/01/01 08:59:59", -1},          // a real -1
      {"2040/01/01 00:00:00", -1},          // outside the 32-bit range: -1, still success
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.code, 0u) << c.text;
    EXPECT_EQ(p.value, c.expected) << c.text;
  }
}

TEST(ParseString, TextsThatAreNoTimeStampFail) {
  const char* const texts[] = {
      "2018-04-05 10:24:44 +09:00",  // hyphens
      "2018-04-05 10:24:44",
      "",
      "   ",
      "2018/04/05",
      "2018/04/05 10:24",
      "2018/04/05 10:24:",
      "x2018/04/05 10:24:44",
      "ERROR,2018/04/05 10:24:44 +09:00",
  };
  for (const char* text : texts) {
    Parsed p = Parse(text);
    EXPECT_EQ(p.code, TRQ_ERR_NOT_FOUND) << "\"" << text << "\"";
    EXPECT_EQ(p.value, -1) << text;
    const _TRQErrorInfo* record = trq::ThreadRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->moduleNo, TRQ_MODULE_COMMON);
    EXPECT_EQ(record->errorCode, TRQ_ERR_NOT_FOUND);
    EXPECT_EQ(N(record->fileName), "LogInit");
    EXPECT_EQ(record->line, 665u);
    EXPECT_EQ(N(record->funcName), "TRQTimeParseString");
  }
}

// A stamp with a zone whose value, once the zone is applied, lies outside
// the 32-bit range is no time stamp: refused, never wrapped to a time some
// 136 years away. The limits are 1901/12/13 20:45:52 and 2038/01/19 03:14:07
// UTC; each is tried on both sides, reached through zones of both signs.
TEST(ParseString, StampsOutsideTheRangeAfterTheirZoneFail) {
  constexpr long kMin = -2147483647L - 1;
  constexpr long kMax = 2147483647L;
  constexpr long kRefused = 0;  // marks a case that must fail
  struct Case {
    const char* text;
    bool accepted;
    long expected;
  };
  const Case cases[] = {
      {"2038/01/19 03:14:07 +00:00", true, kMax},
      {"2038/01/19 03:14:08 +00:00", false, kRefused},
      {"2038/01/19 12:14:07 +09:00", true, kMax},
      {"2038/01/19 12:14:08 +09:00", false, kRefused},
      {"2038/01/18 17:14:07 -10:00", true, kMax},
      {"2038/01/18 17:14:08 -10:00", false, kRefused},
      {"2038/01/19 03:14:07 -00:01", false, kRefused},  // in range only before its zone
      {"2038/01/19 03:14:07.999 +00:00", true, kMax},
      {"2038/01/19 03:14:08.000 +00:00", false, kRefused},
      {"1901/12/13 20:45:52 +00:00", true, kMin},
      {"1901/12/13 20:45:51 +00:00", false, kRefused},
      {"1901/12/14 05:45:52 +09:00", true, kMin},
      {"1901/12/14 05:45:51 +09:00", false, kRefused},
      {"1901/12/13 10:45:52 -10:00", true, kMin},
      {"1901/12/13 10:45:51 -10:00", false, kRefused},
      {"1901/12/13 20:45:52 -00:01", true, kMin + 60},
      {"1901/12/13 20:45:52 +00:01", false, kRefused},  // a local-mean-time offset
      {"1901/12/13 21:04:51 +00:19", false, kRefused},  // Amsterdam's, cut to minutes
      {"1901/12/13 21:05:52 +00:19", true, kMin + 60},
      {"9999/12/31 23:59:59 +14:00", false, kRefused},
      {"0000/01/01 00:00:00 -12:00", false, kRefused},
      {"2018/04/05 10:24:44 +99:99", true, 1522891484L + 9 * 3600 - 99 * 3600 - 99 * 60},
  };
  for (const Case& c : cases) {
    _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none"));
    Parsed p = Parse(c.text);
    if (c.accepted) {
      EXPECT_EQ(p.code, 0u) << c.text;
      EXPECT_EQ(p.value, c.expected) << c.text;
      continue;
    }
    EXPECT_EQ(p.code, TRQ_ERR_NOT_FOUND) << c.text;
    EXPECT_EQ(p.value, -1) << c.text;
    const _TRQErrorInfo* record = trq::ThreadRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->moduleNo, TRQ_MODULE_COMMON) << c.text;
    EXPECT_EQ(N(record->fileName), "LogInit") << c.text;
    EXPECT_EQ(record->line, 665u) << c.text;
    EXPECT_EQ(N(record->funcName), "TRQTimeParseString") << c.text;
  }
}

TEST(ParseString, MissingPointersAreRefused) {
  long value = 12345;
  const Text text = W("2018/04/05 10:24:44 +09:00");
  struct Case {
    const Char* text;
    long* out;
  };
  const Case cases[] = {{nullptr, &value}, {text.c_str(), nullptr}, {nullptr, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(TRQTimeParseString(c.text, c.out), TRQ_ERR_INVALID_ARG);
    const _TRQErrorInfo* record = trq::ThreadRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->errorCode, TRQ_ERR_INVALID_ARG);
    EXPECT_EQ(N(record->fileName), "LogInit");
    EXPECT_EQ(record->line, 584u);
    EXPECT_EQ(N(record->funcName), "TRQTimeParseString");
  }
  EXPECT_EQ(value, 12345);  // left alone
}

TEST(ParseString, SuccessLeavesTheErrorRecordAlone) {
  Parse("no stamp");
  Parsed p = Parse("2018/04/05 10:24:44 +09:00");
  EXPECT_EQ(p.code, 0u);
  ASSERT_NE(trq::ThreadRecord(), nullptr);
  EXPECT_EQ(trq::ThreadRecord()->line, 665u);
}

}  // namespace
