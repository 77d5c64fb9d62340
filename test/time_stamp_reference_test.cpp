// TRQTimeCalcString and TRQTimeParseString against reference forms of both
// that are written the plain way: the parser runs the general scanner over
// the three stamp formats in turn, the formatter takes the local and the UTC
// broken-down time and the general formatter. The library's own forms read
// and write fixed positions and take the zone's offset from the local
// conversion alone; on random texts and values the two must agree exactly.
//
// Off Windows each test runs in a list of zones set through TZ; under Wine
// only in the zone the program was started with (see test/CMakeLists.txt).
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "os/os.h"
#include "os_pieces.h"
#include "test_support.h"
#include "time_stamp.h"
#include "time_stamp_reference.h"

namespace {

using trq_test::Char;
using trq_test::N;
using trq_test::Text;

using trq_reference::ReferenceParse;
using trq_reference::ReferenceStamp;
using trq_reference::Result;

// ---- Zones ------------------------------------------------------------------------

// Zones of whole and half hours, of daylight saving on either side, beyond a
// day's edge, and (off Windows) of local mean times with offsets of seconds
// and rules written as POSIX TZ texts.
std::vector<std::string> Zones() {
  std::vector<std::string> zones = {"UTC",
                                    "Asia/Tokyo",
                                    "Asia/Kolkata",
                                    "America/St_Johns",
                                    "Pacific/Kiritimati",
                                    "Pacific/Honolulu",
                                    "America/New_York",
                                    "Europe/Berlin"};
#if !defined(_WIN32)
  for (const char* z : {"Europe/Amsterdam", "Africa/Monrovia", "Australia/Lord_Howe", "<+0019>-0:19:32",
                        "XST+3:30:15XDT,M3.2.0,M11.1.0"}) {
    zones.push_back(z);
  }
#endif
  return zones;
}

// Runs `body` in every zone of Zones() that this program can enter.
template <typename Body>
void InEachZone(Body body) {
  int entered = 0;
  for (const std::string& zone : Zones()) {
    const char* current = getenv("TZ");
#if defined(_WIN32)
    if (current == nullptr || zone != current) continue;
#else
    const std::string saved = current == nullptr ? "" : current;
    setenv("TZ", zone.c_str(), 1);
#endif
    SCOPED_TRACE("TZ=" + zone);
    body();
    ++entered;
#if !defined(_WIN32)
    if (current == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved.c_str(), 1);
    }
#endif
  }
  if (entered == 0) GTEST_SKIP() << "runs in the test entries started with TZ set to one of its zones";
}

// ---- Random texts and values ------------------------------------------------------------

// Texts near the stamps: canonical stamps of every form, then each one with
// a few characters replaced, inserted or cut off, from an alphabet of what
// the formats hold, white space, signs and stray characters.
std::vector<Text> RandomTexts(std::mt19937& random, size_t count) {
  static const char kAlphabet[] = "0123456789/: .+-\t\n,x";
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<int> digit(0, 9);
  std::vector<Text> texts;
  while (texts.size() < count) {
    char base[64];
    snprintf(base, sizeof base, "%d%d%d%d/%d%d/%d%d %d%d:%d%d:%d%d", 1 + digit(random) % 3, digit(random),
             digit(random), digit(random), digit(random) % 2, digit(random), digit(random) % 4, digit(random),
             digit(random) % 3, digit(random), digit(random) % 7, digit(random), digit(random) % 7, digit(random));
    std::string text = base;
    switch (random() % 3) {
      case 0: text += "." + std::to_string(random() % 1000) + " +0" + std::to_string(random() % 10) + ":30"; break;
      case 1: text += std::string(" ") + "+-"[random() % 2] + "1" + std::to_string(random() % 10) + ":45"; break;
      default: break;
    }
    const int edits = static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = kAlphabet[pick(random)]; break;
        case 1: text.insert(at, 1, kAlphabet[pick(random)]); break;
        case 2: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    texts.push_back(Text(text.begin(), text.end()));
  }
  return texts;
}

// ---- The tests ------------------------------------------------------------------------

TEST(TimeZoneReference, ParserAgreesOnRandomTexts) {
  std::mt19937 random(20180405);
  const std::vector<Text> texts = RandomTexts(random, 20000);
  InEachZone([&] {
    for (const Text& text : texts) {
      long value = 12345;
      const Result ours{TRQTimeParseString(text.c_str(), &value), value};
      const Result reference = ReferenceParse(text.c_str());
      ASSERT_EQ(ours.code, reference.code) << N(text);
      ASSERT_EQ(ours.value, reference.value) << N(text);
    }
  });
}

TEST(TimeZoneReference, FormatterAgreesOnRandomValuesInBothForms) {
  std::mt19937 random(20180405);
  // Fewer under Wine, whose zone conversions take microseconds each.
#if defined(_WIN32)
  const int kRandomValues = 5000;
#else
  const int kRandomValues = 20000;
#endif
  std::vector<int32_t> values;
  for (int i = 0; i < kRandomValues; ++i) values.push_back(static_cast<int32_t>(random()));
  // The seconds around the daylight-saving changes of 2018 in the zones
  // above and around the range's ends.
  for (int32_t base : {1521939600, 1540688400, 1520751600, 1541311200, INT32_MIN, INT32_MAX - 100, 0}) {
    for (int32_t d = 0; d < 100; ++d) values.push_back(base + d);
  }
  // Clock fields for the milliseconds form, some beyond what fixed positions
  // hold, each of which must still be written as "%0Nd" writes it.
  const trq::os::LocalClock clocks[] = {{2018, 4, 5, 10, 24, 44, 123},
                                        {999, 1, 2, 3, 4, 5, 6},
                                        {12345, 12, 31, 23, 59, 60, 999},
                                        {-7, -1, 0, 100, -5, 61, -3},
                                        {2018, 4, 5, 10, 24, 44, 1000}};
  static trq::os::LocalClock clock;
  trq_test::ScopedPiece fixed(trq::os::time_pieces(), &trq::os::TimePieces::current_local_clock,
                              [](trq::os::LocalClock* out) { *out = clock; });
  const uint32_t saved_style = trq::TimeStampStyle();
  InEachZone([&] {
    for (uint32_t style : {0u, trq::kTimeStampMilliseconds}) {
      trq::SetTimeStampStyle(style);
      size_t n = 0;
      for (int32_t value : values) {
        clock = clocks[n++ % (sizeof clocks / sizeof clocks[0])];
        Char buffer[64];
        ASSERT_EQ(TRQTimeCalcString(value, buffer, 64), 0u);
        // Twice: the second call of one value is answered from what the
        // first one kept.
        ASSERT_EQ(N(buffer, 64), ReferenceStamp(value, style)) << "value " << value << " style " << style;
        ASSERT_EQ(TRQTimeCalcString(value, buffer, 64), 0u);
        ASSERT_EQ(N(buffer, 64), ReferenceStamp(value, style)) << "value " << value << " style " << style;
      }
    }
  });
  trq::SetTimeStampStyle(saved_style);
}

}  // namespace
