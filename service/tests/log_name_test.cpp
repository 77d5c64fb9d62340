// Log names from the network: what may become a file name, and why the
// rest is refused, by the rules every build checks and by Windows' rules.
#include "log_name.h"

#include <gtest/gtest.h>

#include <string>

#include "os/os.h"

namespace trqlogd_test {
namespace {

using trqlogd::NameRules;
using trqlogd::Refusal;

constexpr Refusal kAccepted = Refusal::kCount;

// True when the ANSI code page is UTF-8 (the default off Windows): the
// cases of bytes that are no text are written for it.
bool AnsiIsUtf8() {
  trq::os::Char wide[4];
  return trq::os::AnsiToWide("\xE6\x97\xA5", 3, wide, 4) == 1;
}

Refusal Check(const std::string& name, NameRules rules) {
  Refusal why = kAccepted;
  bool accepted = trqlogd::CheckLogName(name.data(), name.size(), rules, &why);
  EXPECT_EQ(accepted, why == kAccepted) << "a refusal without its reason, or the other way round: " << name;
  return accepted ? kAccepted : why;
}

TEST(LogNameTest, EachNameByBothSetsOfRules) {
  struct Case {
    std::string name;
    Refusal common;   // by the rules of every build (the Linux build's)
    Refusal windows;  // by Windows' rules (the Windows build's)
  } cases[] = {
      {"ALM", kAccepted, kAccepted},
      {"A", kAccepted, kAccepted},
      {"SYS_1", kAccepted, kAccepted},
      {"a-b.c", kAccepted, kAccepted},
      {"1234567", kAccepted, kAccepted},
      {".hidden", kAccepted, kAccepted},
      {"", Refusal::kNameEmpty, Refusal::kNameEmpty},
      {"..", Refusal::kNameDots, Refusal::kNameDots},
      {".", Refusal::kNameDots, Refusal::kNameDots},
      {"a..b", Refusal::kNameDots, Refusal::kNameDots},
      {"../etc", Refusal::kNameDots, Refusal::kNameDots},
      {"a/b", Refusal::kNameSeparator, Refusal::kNameSeparator},
      {"/etc", Refusal::kNameSeparator, Refusal::kNameSeparator},
      {"a\\b", Refusal::kNameSeparator, Refusal::kNameSeparator},
      {"\\\\?\\C", Refusal::kNameSeparator, Refusal::kNameSeparator},
      {"\\\\.\\COM1", Refusal::kNameSeparator, Refusal::kNameSeparator},
      {"C:", Refusal::kNameColon, Refusal::kNameColon},
      {"C:x", Refusal::kNameColon, Refusal::kNameColon},
      {"ALM:data", Refusal::kNameColon, Refusal::kNameColon},  // an alternate data stream
      {"A*", Refusal::kNameWildcard, Refusal::kNameWildcard},
      {"A?", Refusal::kNameWildcard, Refusal::kNameWildcard},
      {std::string("A\nB"), Refusal::kNameControl, Refusal::kNameControl},
      {std::string("A\tB"), Refusal::kNameControl, Refusal::kNameControl},
      {std::string("A\x7F"), Refusal::kNameControl, Refusal::kNameControl},
      {std::string("\x01"), Refusal::kNameControl, Refusal::kNameControl},
      // Device names, in any case, alone or before an extension.
      {"CON", kAccepted, Refusal::kNameReserved},
      {"con", kAccepted, Refusal::kNameReserved},
      {"Prn", kAccepted, Refusal::kNameReserved},
      {"AUX", kAccepted, Refusal::kNameReserved},
      {"nul", kAccepted, Refusal::kNameReserved},
      {"NUL.txt", kAccepted, Refusal::kNameReserved},
      {"nul.tar.gz", kAccepted, Refusal::kNameReserved},
      {"CON .x", kAccepted, Refusal::kNameReserved},  // spaces before the dot do not count
      {"COM1", kAccepted, Refusal::kNameReserved},
      {"com9", kAccepted, Refusal::kNameReserved},
      {"LPT1", kAccepted, Refusal::kNameReserved},
      {"lpt9.log", kAccepted, Refusal::kNameReserved},
      {"CONIN$", kAccepted, Refusal::kNameReserved},
      {"conout$", kAccepted, Refusal::kNameReserved},
      // Names that only begin or end like one are names.
      {"COM0", kAccepted, kAccepted},
      {"COM10", kAccepted, kAccepted},
      {"LPT", kAccepted, kAccepted},
      {"CONSOLE", kAccepted, kAccepted},
      {"NULL", kAccepted, kAccepted},
      {"AUX1", kAccepted, kAccepted},
      {"XCON", kAccepted, kAccepted},
      {".CON", kAccepted, kAccepted},
      {"CON_1", kAccepted, kAccepted},
      // What Windows drops at a name's end.
      {"ALM.", kAccepted, Refusal::kNameTrailing},
      {"ALM ", kAccepted, Refusal::kNameTrailing},
      {"ALM. ", kAccepted, Refusal::kNameTrailing},
      {"CON.", kAccepted, Refusal::kNameTrailing},
      {"A B", kAccepted, kAccepted},
      {" ALM", kAccepted, kAccepted},
      // The characters Windows forbids beyond the common ones.
      {"A<B", kAccepted, Refusal::kNameForbidden},
      {"A>B", kAccepted, Refusal::kNameForbidden},
      {"A\"B", kAccepted, Refusal::kNameForbidden},
      {"A|B", kAccepted, Refusal::kNameForbidden},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.name, NameRules::kCommon), c.common) << "common rules: '" << c.name << "'";
    EXPECT_EQ(Check(c.name, NameRules::kWindows), c.windows) << "Windows rules: '" << c.name << "'";
    // The build's own rules are the Windows ones in the Windows build only.
    Refusal platform = kAccepted;
    if (!trqlogd::CheckLogName(c.name.data(), c.name.size(), &platform)) {
#if defined(_WIN32)
      EXPECT_EQ(platform, c.windows) << c.name;
#else
      EXPECT_EQ(platform, c.common) << c.name;
#endif
    } else {
#if defined(_WIN32)
      EXPECT_EQ(c.windows, kAccepted) << c.name;
#else
      EXPECT_EQ(c.common, kAccepted) << c.name;
#endif
    }
  }
}

TEST(LogNameTest, BytesThatAreNoTextOfTheCodePage) {
  if (!AnsiIsUtf8()) GTEST_SKIP() << "the cases are bytes that are no UTF-8; this code page is another";
  struct Case {
    std::string name;
    Refusal why;
  } cases[] = {
      {"\xE6\x97\xA5\xE6\x9C\xAC", kAccepted},
      {"CON\xE6\x97\xA5", kAccepted},
      {std::string("A\xFF"), Refusal::kNameCodePage},       // no UTF-8
      {std::string("AB\xE6\x97"), Refusal::kNameCodePage},  // a character cut in two
      {std::string("\xC0\xAF"), Refusal::kNameCodePage},    // an over-long '/'
      // Superscript digits make device names too, on Windows.
      {"COM\xC2\xB9", kAccepted},
      {"lpt\xC2\xB3.x", kAccepted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.name, NameRules::kCommon), c.why) << c.name;
    bool superscript = c.name.find("\xC2") != std::string::npos;
    EXPECT_EQ(Check(c.name, NameRules::kWindows), superscript ? Refusal::kNameReserved : c.why) << c.name;
  }
}

}  // namespace
}  // namespace trqlogd_test
