// The local zone off Windows follows TZ's text: a program that sets TZ and
// does not call tzset gets the new zone in every conversion, and a stamp kept
// under the zone's key never belongs to another zone, whoever calls tzset.
// (On Windows the zone is the system's, and LocalZoneKey names none, so
// nothing is kept under a key; there is nothing of this kind to test.)
#if !defined(_WIN32)
#  include <stdlib.h>
#  include <time.h>

#  include <string>
#  include <thread>

#  include <gtest/gtest.h>

#  include "TRQCommon.h"
#  include "os/os.h"
#  include "test_support.h"

namespace {

using trq_test::Char;
using trq_test::N;

// Puts TZ back as it was (and makes the C library read it) after a test.
class SavedZone {
 public:
  SavedZone() {
    const char* current = getenv("TZ");
    had_ = current != nullptr;
    if (had_) saved_ = current;
  }
  ~SavedZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  SavedZone(const SavedZone&) = delete;
  SavedZone& operator=(const SavedZone&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

constexpr long kValue = 1522891484;  // 2018-04-05 01:24:44 UTC
constexpr const char* kUtcStamp = "2018/04/05 01:24:44 +00:00";
constexpr const char* kTokyoStamp = "2018/04/05 10:24:44 +09:00";

std::string Stamp(long value) {
  Char buffer[64];
  EXPECT_EQ(TRQTimeCalcString(value, buffer, 64), 0u);
  return N(buffer, 64);
}

// Each thread keeps the zone key it last saw, so that a stamp need not take
// a lock. A thread whose key reads as TZ again must still see that another
// thread made the C library read a different zone meanwhile: here TZ is back
// at this thread's key, but the C library's zone is the other thread's.
TEST(LocalZone, AThreadsKeptKeyFollowsAZoneAnotherThreadRead) {
  SavedZone saved;
  setenv("TZ", "JST-9", 1);
  ASSERT_EQ(Stamp(kValue), kTokyoStamp);
  std::thread other([] {
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(Stamp(kValue), kUtcStamp);
    setenv("TZ", "JST-9", 1);  // no tzset: the C library keeps UTC
  });
  other.join();
  // Another value, so that no stamp kept for kValue answers.
  EXPECT_EQ(Stamp(kValue + 60), "2018/04/05 10:25:44 +09:00");
}

// TZ set without tzset, then tzset called by someone else: the stamps of one
// value before and after must both be the new zone's. A conversion that
// followed the C library's old zone, kept under the new TZ's text, would give
// the old zone's stamp both times.
TEST(LocalZone, FollowsTzSetWithoutTzset) {
  SavedZone saved;
  setenv("TZ", "UTC0", 1);
  tzset();
  ASSERT_EQ(Stamp(kValue), kUtcStamp);

  setenv("TZ", "JST-9", 1);  // no tzset
  EXPECT_EQ(Stamp(kValue), kTokyoStamp) << "stamp after TZ changed";
  tzset();
  EXPECT_EQ(Stamp(kValue), kTokyoStamp) << "stamp after tzset";

  // And back, the other way round: tzset first, then TZ changed again.
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(Stamp(kValue), kUtcStamp);
}

// The key and the conversions agree at once: the broken-down time that
// follows a new key is the new zone's.
TEST(LocalZone, KeyAndConversionAgree) {
  SavedZone saved;
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    const char* tz;
    int hour;  // of kValue in that zone
  };
  const Case kCases[] = {{"JST-9", 10}, {"UTC0", 1}, {"EST5", 20}, {"", 1}};
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);  // no tzset
    char key[64];
    ASSERT_TRUE(trq::os::LocalZoneKey(key, sizeof key)) << c.tz;
    EXPECT_EQ(std::string(key), std::string("=") + c.tz);
    tm local{};
    ASSERT_TRUE(trq::os::LocalTime(static_cast<int32_t>(kValue), &local)) << c.tz;
    EXPECT_EQ(local.tm_hour, c.hour) << "TZ=" << c.tz;
  }
  unsetenv("TZ");
  char key[64];
  ASSERT_TRUE(trq::os::LocalZoneKey(key, sizeof key));
  EXPECT_EQ(std::string(key), "-");
  char small[3];
  setenv("TZ", "JST-9", 1);
  EXPECT_FALSE(trq::os::LocalZoneKey(small, sizeof small)) << "a key that does not fit";
}

}  // namespace
#endif
