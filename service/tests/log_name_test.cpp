// Log names from the network: what may become a file name, and why the
// rest is refused, by the rules every build checks and by Windows' rules.
#include "log_name.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_hooks.h"

namespace trqlogd_test {
namespace {

using trqlogd::NameRules;
using trqlogd::Refusal;

constexpr Refusal kAccepted = Refusal::kCount;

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
    trqlogd::CheckLogName(c.name.data(), c.name.size(), &platform);
    EXPECT_EQ(platform, trqlogd::kPlatformNameRules == NameRules::kWindows ? c.windows : c.common) << c.name;
  }
#if defined(_WIN32)
  EXPECT_TRUE(trqlogd::kPlatformNameRules == NameRules::kWindows);
#else
  EXPECT_TRUE(trqlogd::kPlatformNameRules == NameRules::kCommon);
#endif
}

// Bytes that are text in one code page and none in another, by code page:
// the Linux build takes each page in turn (TRQ_ACP), the Windows build the
// one its system runs (under Wine the locale's: CTest runs this test under
// Japanese too, for 932).
TEST(LogNameTest, BytesThatAreNoTextOfTheCodePage) {
  struct Case {
    std::string name;
    Refusal common;
    Refusal windows;
  };
  struct CodePage {
    uint32_t number;
    std::vector<Case> cases;
  } code_pages[] = {
      {65001,
       {
           {"\xE6\x97\xA5\xE6\x9C\xAC", kAccepted, kAccepted},
           {"CON\xE6\x97\xA5", kAccepted, kAccepted},
           {std::string("A\xFF"), Refusal::kNameCodePage, Refusal::kNameCodePage},       // no UTF-8
           {std::string("AB\xE6\x97"), Refusal::kNameCodePage, Refusal::kNameCodePage},  // a character cut in two
           {std::string("\xC0\xAF"), Refusal::kNameCodePage, Refusal::kNameCodePage},    // an over-long '/'
           // Superscript digits make device names too, on Windows.
           {"COM\xC2\xB9", kAccepted, Refusal::kNameReserved},
           {"lpt\xC2\xB3.x", kAccepted, Refusal::kNameReserved},
       }},
      {932,
       {
           {"\x93\xFA\x96\x7B", kAccepted, kAccepted},  // two characters of two bytes
           {"\xB1\xB2", kAccepted, kAccepted},            // two of one byte (half-width)
           // Second bytes that are '\\' and '|' in ASCII are part of their
           // characters, no separator and no forbidden character.
           {"\x95\x5C", kAccepted, kAccepted},
           {"A\x83\x7C", kAccepted, kAccepted},
           {std::string("AB\x93"), Refusal::kNameCodePage, Refusal::kNameCodePage},    // a character cut in two
           {std::string("\x81\x20"), Refusal::kNameCodePage, Refusal::kNameCodePage},  // no second byte
       }},
  };
#if !defined(_WIN32)
  const char* given = getenv("TRQ_ACP");
  const std::string saved = given != nullptr ? given : "";
#endif
  int ran = 0;
  for (const CodePage& page : code_pages) {
#if defined(_WIN32)
    if (trq::os::AnsiCodePage() != page.number) continue;
#else
    const std::string number = std::to_string(page.number);
    setenv("TRQ_ACP", number.c_str(), 1);
    trq::os::RereadAnsiCodePage();
    ASSERT_EQ(trq::os::AnsiCodePage(), page.number);
#endif
    ++ran;
    for (const Case& c : page.cases) {
      const std::string shown = "code page " + std::to_string(page.number) + ": " + ::testing::PrintToString(c.name);
      EXPECT_EQ(Check(c.name, NameRules::kCommon), c.common) << shown;
      EXPECT_EQ(Check(c.name, NameRules::kWindows), c.windows) << shown;
    }
  }
#if !defined(_WIN32)
  if (given != nullptr) {
    setenv("TRQ_ACP", saved.c_str(), 1);
  } else {
    unsetenv("TRQ_ACP");
  }
  trq::os::RereadAnsiCodePage();
#endif
  if (ran == 0) GTEST_SKIP() << "the ANSI code page " << trq::os::AnsiCodePage() << " has no case here";
}

// The name's bytes in the ANSI code page for its UTF-16 form; empty where
// the code page lacks one of its characters (the case does not apply).
std::string InCodePage(const std::u16string& wide) {
  std::basic_string<trq::os::Char> text(wide.begin(), wide.end());
  char bytes[64];
  size_t length = trq::os::WideToAnsi(text.data(), text.size(), bytes, sizeof bytes);
  trq::os::Char back[32];
  size_t units = trq::os::AnsiToWide(bytes, length, back, 32);
  if (units != text.size() || !std::equal(back, back + units, text.begin())) return {};
  return std::string(bytes, length);
}

// Control characters of the C1 range (U+0080 to U+009F) are refused as the
// C0 ones, in whichever code page they arrive: code page 1252 gives one for
// each byte it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D). The
// characters around the range are names.
TEST(LogNameTest, C1ControlsAreRefusedAsC0Ones) {
  struct Case {
    std::u16string wide;
    Refusal why;  // by both sets of rules
  } cases[] = {
      // In code page 1252 too: bytes 0x81, 0x8D, 0x90 and 0x9D.
      {u"A\u0081B", Refusal::kNameControl},
      {u"\u008D", Refusal::kNameControl},
      {u"\u0090x", Refusal::kNameControl},
      {u"LOG\u009D", Refusal::kNameControl},
      // The ends of the range and NEL (a line end of its own), which code
      // page 1252 does not hold (its 0x80, 0x85, 0x9F are other characters).
      {u"\u0080", Refusal::kNameControl},
      {u"\u0085x", Refusal::kNameControl},
      {u"LOG\u009F", Refusal::kNameControl},
      {u"A\u007E", kAccepted},
      {u"A\u00A0B", kAccepted},
      {u"\u00E9t\u00E9", kAccepted},
  };
  size_t checked = 0;
  for (const Case& c : cases) {
    const std::string name = InCodePage(c.wide);
    if (name.empty()) continue;  // not in this code page
    ++checked;
    EXPECT_EQ(Check(name, NameRules::kCommon), c.why) << "common rules, case " << (&c - cases);
    EXPECT_EQ(Check(name, NameRules::kWindows), c.why) << "Windows rules, case " << (&c - cases);
  }
  // UTF-8 and code page 1252 alike hold the first four and the last three.
  EXPECT_GE(checked, 7u) << "the code page holds too few of the cases to show anything";
}

// Names that are one log: on Windows those that differ only in case (as the
// file system compares them: character by character, without a language's
// rules), elsewhere only the same bytes.
TEST(LogNameTest, NamesThatAreOneLog) {
  struct Case {
    std::u16string a, b;
    bool one_on_windows;
  } cases[] = {
      {u"case", u"CASE", true},
      {u"Alm_1", u"aLM_1", true},
      {u"ALM", u"ALM1", false},
      {u"ALM", u"ALN", false},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true},  // letters beyond ASCII fold too
      {u"stra\u00DFe", u"STRASSE", false},             // no folding that changes a name's length
      {u"stra\u00DFe", u"STRA\u00DFE", true},
      {u"i", u"\u0130", false},  // no language's dotted capital I
  };
  const bool windows = trqlogd::kPlatformNameRules == NameRules::kWindows;
  for (const Case& c : cases) {
    const std::string a = InCodePage(c.a), b = InCodePage(c.b);
    if (a.empty() || b.empty()) continue;  // not in this code page
    const bool one = trqlogd::LogKey(a) == trqlogd::LogKey(b);
    EXPECT_EQ(one, windows ? c.one_on_windows : a == b)
        << "case " << (&c - cases) << ": '" << a << "' and '" << b << "'";
  }
}

}  // namespace
}  // namespace trqlogd_test
