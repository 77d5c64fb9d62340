// The platform's ANSI code-page conversion and services lookup.
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "os/os.h"
#include "test_support.h"

namespace {

using trq_test::Char;
using trq_test::Text;
using trq_test::W;

std::string ToAnsi(const Text& text, size_t capacity) {
  std::string out(capacity + 8, '#');
  size_t n = trq::os::WideToAnsi(text.data(), text.size(), &out[0], capacity);
  EXPECT_LE(n, capacity);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "wrote past capacity";
  return out.substr(0, n);
}

Text ToWide(const std::string& ansi, size_t capacity) {
  Text out(capacity + 8, u'#');
  size_t n = trq::os::AnsiToWide(ansi.data(), ansi.size(), &out[0], capacity);
  EXPECT_LE(n, capacity);
  for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], u'#') << "wrote past capacity";
  return out.substr(0, n);
}

TEST(AnsiCodePage, AsciiTravelsUnchangedBothWays) {
  const std::string ascii = "2018/04/05 10:24:44 +09:00,EVENT,0x00000001,text";
  EXPECT_EQ(ToAnsi(W(ascii), 1024), ascii);
  EXPECT_EQ(ToWide(ascii, 1024), W(ascii));
  EXPECT_EQ(ToAnsi(W(ascii), 10), ascii.substr(0, 10));
  EXPECT_EQ(ToWide(ascii, 10), W(ascii).substr(0, 10));
  EXPECT_EQ(ToAnsi(W(ascii), 0), "");
}

// Conversions per code page; each runs where that code page is in use.
struct CodePageCase {
  uint32_t code_page;
  Text wide;
  std::string ansi;      // full conversion
  size_t cut_capacity;   // a capacity that falls inside a character
  std::string cut_ansi;  // what fits whole
};

const Text kEuroAndFace = Text(TRQ_TEXT("a\u00e9\u20ac")) + Text(1, static_cast<Char>(0xD83D)) + Text(1, static_cast<Char>(0xDE00));

const CodePageCase kCodePages[] = {
    {65001, kEuroAndFace, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 5, "a\xC3\xA9"},
    {1252, kEuroAndFace, "a\xE9\x80??", 2, "a\xE9"},  // one '?' per half of the pair, as on Windows
    {932, Text(TRQ_TEXT("a\u3042\u30a2")), "a\x82\xA0\x83\x41", 4, "a\x82\xA0"},
};

#if !defined(_WIN32)
// Sets an environment variable for a scope. The code page is read from
// TRQ_ACP once and kept, so a change of it is followed by a reread.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
    trq::os::RereadAnsiCodePage();
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
    trq::os::RereadAnsiCodePage();
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};
#endif

TEST(AnsiCodePage, ConvertsAndCutsAtWholeCharacters) {
  int ran = 0;
  for (const CodePageCase& c : kCodePages) {
#if defined(_WIN32)
    if (trq::os::AnsiCodePage() != c.code_page) continue;
#else
    std::string number = std::to_string(c.code_page);
    ScopedEnv acp("TRQ_ACP", number.c_str());
    ASSERT_EQ(trq::os::AnsiCodePage(), c.code_page);
#endif
    ++ran;
    EXPECT_EQ(ToAnsi(c.wide, 64), c.ansi) << c.code_page;
    EXPECT_EQ(ToAnsi(c.wide, c.cut_capacity), c.cut_ansi) << c.code_page;
    if (c.code_page != 1252) {  // '?' stands for a character without a mapping; it does not come back
      EXPECT_EQ(ToWide(c.ansi, 64), c.wide) << c.code_page;
    }
  }
  if (ran == 0) GTEST_SKIP() << "the ANSI code page " << trq::os::AnsiCodePage() << " has no case here";
}

#if !defined(_WIN32)
TEST(AnsiCodePage, UnsetOrUnknownMeansUtf8) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "abc", "99999", "12345"}) {
    ScopedEnv acp("TRQ_ACP", value);
    EXPECT_EQ(trq::os::AnsiCodePage(), 65001u) << (value ? value : "(unset)");
  }
}

// Long ASCII runs are taken several units at a time: a character beyond
// ASCII anywhere in or after such a run, and a cut anywhere, must come out
// as they do one unit at a time.
TEST(AnsiCodePage, Utf8AfterAsciiRunsOfEveryLength) {
  ScopedEnv acp("TRQ_ACP", nullptr);
  for (size_t before = 0; before <= 20; ++before) {
    const Text wide = Text(before, u'a') + TRQ_TEXT("\u00e9") + Text(9, u'b');
    const std::string ansi = std::string(before, 'a') + "\xC3\xA9" + std::string(9, 'b');
    for (size_t capacity = 0; capacity <= ansi.size() + 1; ++capacity) {
      // A cut inside the two bytes of U+00E9 keeps what comes before it.
      std::string expected = ansi.substr(0, capacity);
      if (capacity == before + 1) expected.pop_back();
      EXPECT_EQ(ToAnsi(wide, capacity), expected) << before << " units before, capacity " << capacity;
    }
  }
}

TEST(AnsiCodePage, KeptUntilReadAgain) {
  ScopedEnv acp("TRQ_ACP", "1252");
  ASSERT_EQ(trq::os::AnsiCodePage(), 1252u);
  setenv("TRQ_ACP", "932", 1);
  EXPECT_EQ(trq::os::AnsiCodePage(), 1252u) << "read again without being asked";
  EXPECT_EQ(ToAnsi(Text(TRQ_TEXT("\u00e9")), 8), "\xE9");
  trq::os::RereadAnsiCodePage();
  EXPECT_EQ(trq::os::AnsiCodePage(), 932u);
  EXPECT_EQ(ToAnsi(Text(TRQ_TEXT("\u3042")), 8), "\x82\xA0");
}

TEST(AnsiCodePage, BrokenInputBecomesReplacementCharacters) {
  ScopedEnv acp("TRQ_ACP", nullptr);
  EXPECT_EQ(ToWide("a\xFF" "b\xE2\x82", 16), Text(TRQ_TEXT("a\uFFFDb\uFFFD\uFFFD")));
  const Text lone = Text(TRQ_TEXT("x")) + Text(1, static_cast<Char>(0xD800)) + Text(TRQ_TEXT("y"));
  EXPECT_EQ(ToAnsi(lone, 16), "x?y");
}

TEST(ServicesLookup, FileNamedByTheSettingComesFirst) {
  std::string path = ::testing::TempDir() + "trq_services_test";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("# test services\nother 1234/tcp\nKTESvorlog   5000/tcp  ktes-alias # the log service\nKTESvorlog 6000/udp\n", f);
  fclose(f);
  ScopedEnv services("TRQ_SERVICES", path.c_str());
  // The port comes in network byte order: 5000 is 0x1388.
  uint16_t port = trq::os::LookupServicePort("KTESvorlog", "tcp");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&port);
  EXPECT_EQ(bytes[0], 0x13);
  EXPECT_EQ(bytes[1], 0x88);
  EXPECT_EQ(trq::os::LookupServicePort("ktes-alias", "tcp"), port);
  EXPECT_EQ(trq::os::LookupServicePort("KTESvorlog", "sctp"), 0);
  EXPECT_EQ(trq::os::LookupServicePort("no-such-service-here", "tcp"), 0);
  remove(path.c_str());
}
#endif

}  // namespace
