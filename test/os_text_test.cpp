// The platform's ANSI code-page conversion and services lookup, and the one
// UTF-8 converter that the library, the service and the tools share.
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "../tools/common/utf8_text.h"
#include "os/os.h"
#include "os/test_hooks.h"
#include "os/utf8.h"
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

const Text kEuroAndFace =
    Text(TRQ_TEXT("a\u00e9\u20ac")) + Text(1, static_cast<Char>(0xD83D)) + Text(1, static_cast<Char>(0xDE00));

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
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
    trq::os::RereadAnsiCodePage();
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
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
  EXPECT_EQ(ToWide("a\xFF"
                   "b\xE2\x82",
                   16),
            Text(TRQ_TEXT("a\uFFFDb\uFFFD\uFFFD")));
  const Text lone = Text(TRQ_TEXT("x")) + Text(1, static_cast<Char>(0xD800)) + Text(TRQ_TEXT("y"));
  EXPECT_EQ(ToAnsi(lone, 16), "x?y");
}

TEST(ServicesLookup, FileNamedByTheSettingComesFirst) {
  std::string path = ::testing::TempDir() + "trq_services_test";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("# test services\nother 1234/tcp\nKTESvorlog   5000/tcp  ktes-alias # the log service\nKTESvorlog 6000/udp\n",
        f);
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

// ---- The one UTF-8 converter ------------------------------------------------------

Text Units(std::initializer_list<uint32_t> units) {
  Text out;
  for (uint32_t u : units) out.push_back(static_cast<Char>(u));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    snprintf(part, sizeof part, "%02X ", c);
    out += part;
  }
  return out;
}

std::string Hex(const Text& units) {
  std::string out;
  char part[8];
  for (Char u : units) {
    snprintf(part, sizeof part, "%04X ", static_cast<unsigned>(u));
    out += part;
  }
  return out;
}

constexpr uint32_t R = 0xFFFD;

struct DecodeCase {
  const char* shape;
  std::string bytes;
  Text units;
};

// Every shape of UTF-8: what is well formed decodes, and every byte at which
// no well-formed sequence starts becomes one U+FFFD, never what it spells.
const DecodeCase kDecodeCases[] = {
    {"1 byte", "A", Units({'A'})},
    {"2 bytes", "\xC3\xA9", Units({0xE9})},
    {"3 bytes", "\xE2\x82\xAC", Units({0x20AC})},
    {"4 bytes", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
    {"smallest of 2", "\xC2\x80", Units({0x80})},
    {"largest of 2", "\xDF\xBF", Units({0x7FF})},
    {"smallest of 3", "\xE0\xA0\x80", Units({0x800})},
    {"below the surrogates", "\xED\x9F\xBF", Units({0xD7FF})},
    {"above the surrogates", "\xEE\x80\x80", Units({0xE000})},
    {"largest of 3", "\xEF\xBF\xBF", Units({0xFFFF})},
    {"smallest of 4", "\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
    {"largest code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
    {"NUL itself", std::string(1, '\0'), Units({0})},
    {"overlong '/' in 2", "\xC0\xAF", Units({R, R})},
    {"overlong '/' in 3", "\xE0\x80\xAF", Units({R, R, R})},
    {"overlong '/' in 4", "\xF0\x80\x80\xAF", Units({R, R, R, R})},
    {"overlong NUL", "\xC0\x80", Units({R, R})},
    {"overlong largest of 1", "\xC1\xBF", Units({R, R})},
    {"overlong largest of 2", "\xE0\x9F\xBF", Units({R, R, R})},
    {"overlong largest of 3", "\xF0\x8F\xBF\xBF", Units({R, R, R, R})},
    {"high surrogate", "\xED\xA0\x80", Units({R, R, R})},
    {"low surrogate", "\xED\xBF\xBF", Units({R, R, R})},
    {"surrogate pair in 6", "\xED\xA0\xBD\xED\xB8\x80", Units({R, R, R, R, R, R})},
    {"above U+10FFFF", "\xF4\x90\x80\x80", Units({R, R, R, R})},
    {"lead F5", "\xF5\x80\x80\x80", Units({R, R, R, R})},
    {"5-byte form", "\xF8\x88\x80\x80\x80", Units({R, R, R, R, R})},
    {"bytes FE FF", "\xFE\xFF", Units({R, R})},
    {"cut 2 at the end", "a\xC3", Units({'a', R})},
    {"cut 3 at the end", "\xE2\x82", Units({R, R})},
    {"cut 4 at the end", "\xF0\x9F\x98", Units({R, R, R})},
    {"cut 3 before ASCII",
     "\xE2\x82"
     "A",
     Units({R, R, 'A'})},
    {"cut 4 before a whole one", "\xF0\x9F\xC3\xA9", Units({R, R, 0xE9})},
    {"lone continuation", "\x80", Units({R})},
    {"continuations",
     "A\x80\xBF"
     "B",
     Units({'A', R, R, 'B'})},
};

TEST(Utf8, DecodesEveryShape) {
  for (const DecodeCase& c : kDecodeCases) {
    Text out(c.bytes.size() + 1, u'#');
    size_t consumed = 0;
    out.resize(trq::utf8::Decode(c.bytes.data(), c.bytes.size(), &out[0], out.size(), &consumed));
    EXPECT_EQ(Hex(out), Hex(c.units)) << c.shape << ": " << Hex(c.bytes);
    EXPECT_EQ(consumed, c.bytes.size()) << c.shape;
  }
}

// The tools decode with the same converter: before it, their own decoder
// took the overlong forms for '/' and NUL and the encoded surrogates.
TEST(Utf8, ToolsDecodeEveryShapeTheSameWay) {
  for (const DecodeCase& c : kDecodeCases) {
    EXPECT_EQ(Hex(trq_tools::Utf8ToUtf16(c.bytes)), Hex(c.units)) << c.shape << ": " << Hex(c.bytes);
  }
}

#if !defined(_WIN32)
// Code page 65001 off Windows decodes with it too.
TEST(Utf8, CodePage65001DecodesEveryShapeTheSameWay) {
  ScopedEnv acp("TRQ_ACP", "65001");
  for (const DecodeCase& c : kDecodeCases) {
    EXPECT_EQ(Hex(ToWide(c.bytes, c.bytes.size() + 1)), Hex(c.units)) << c.shape << ": " << Hex(c.bytes);
  }
}
#endif

struct EncodeCase {
  const char* shape;
  Text units;
  std::string as_name;   // an unpaired surrogate as '?'
  std::string as_shown;  // an unpaired surrogate as U+FFFD
};

const EncodeCase kEncodeCases[] = {
    {"ASCII", Units({'a', '/'}), "a/", "a/"},
    {"2 and 3 bytes", Units({0xE9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    {"pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"largest pair", Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone high", Units({'x', 0xD800, 'y'}), "x?y", "x\xEF\xBF\xBDy"},
    {"lone low", Units({'x', 0xDC00, 'y'}), "x?y", "x\xEF\xBF\xBDy"},
    {"high at the end", Units({'x', 0xD800}), "x?", "x\xEF\xBF\xBD"},
    {"pair reversed", Units({0xDC00, 0xD800}), "??", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"high before a pair", Units({0xD800, 0xD83D, 0xDE00}), "?\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

TEST(Utf8, EncodesEveryShapeWithEachReplacement) {
  using trq::utf8::Unpaired;
  for (const EncodeCase& c : kEncodeCases) {
    EXPECT_EQ(Hex(trq::utf8::ToUtf8(c.units.data(), c.units.size(), Unpaired::kQuestionMark)), Hex(c.as_name))
        << c.shape;
    EXPECT_EQ(Hex(trq::utf8::ToUtf8(c.units.data(), c.units.size(), Unpaired::kReplacementCharacter)), Hex(c.as_shown))
        << c.shape;
    EXPECT_EQ(Hex(trq_tools::Utf16ToUtf8(c.units.data(), c.units.size())), Hex(c.as_shown)) << "tools: " << c.shape;
  }
}

// The one conversion of the library's UTF-16 text to UTF-8 for a program's
// own use: a pair is one character, a lone half of one becomes U+FFFD.
TEST(Utf8, Utf16ToUtf8TakesPairsWholeAndReplacesALoneHalf) {
  struct Case {
    const char* shape;
    Text units;
    std::string utf8;
  };
  const Case kCases[] = {
      {"plain text", Units({'l', 'o', 'g'}), "log"},
      {"a pair", Units({'a', 0xD83D, 0xDE00, 'z'}), "a\xF0\x9F\x98\x80z"},
      {"a lone high", Units({'a', 0xD83D, 'z'}), "a\xEF\xBF\xBDz"},
      {"a lone low", Units({'a', 0xDE00, 'z'}), "a\xEF\xBF\xBDz"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Hex(trq::utf8::Utf16ToUtf8(c.units.data(), c.units.size())), Hex(c.utf8)) << c.shape;
  }
}

#if !defined(_WIN32)
TEST(Utf8, CodePage65001EncodesUnpairedSurrogatesAsQuestionMarks) {
  ScopedEnv acp("TRQ_ACP", "65001");
  for (const EncodeCase& c : kEncodeCases) EXPECT_EQ(Hex(ToAnsi(c.units, 64)), Hex(c.as_name)) << c.shape;
}
#endif

// Every code point travels there and back unchanged.
TEST(Utf8, EveryCodePointRoundTrips) {
  char bytes[4];
  Char units[2];
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    Text text;
    if (cp < 0x10000) {
      text = Units({cp});
    } else {
      text = Units({0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)});
    }
    const size_t n = trq::utf8::Encode(text.data(), text.size(), bytes, 4, trq::utf8::Unpaired::kQuestionMark);
    const size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(n, expected) << std::hex << cp;
    size_t consumed = 0;
    const size_t back = trq::utf8::Decode(bytes, n, units, 2, &consumed);
    ASSERT_EQ(Text(units, back), text) << std::hex << cp;
    ASSERT_EQ(consumed, n) << std::hex << cp;
  }
}

// Whole characters only, both ways: a character that does not fit is left
// out whole, and the bytes used say where to go on.
TEST(Utf8, CutsOnlyBetweenCharacters) {
  const Text pair = Units({'a', 0xD83D, 0xDE00});
  char bytes[8];
  for (size_t capacity = 1; capacity < 5; ++capacity) {
    EXPECT_EQ(trq::utf8::Encode(pair.data(), pair.size(), bytes, capacity, trq::utf8::Unpaired::kQuestionMark), 1u)
        << capacity;
  }
  const std::string text = "a\xF0\x9F\x98\x80";
  Char units[4];
  size_t consumed = 0;
  EXPECT_EQ(trq::utf8::Decode(text.data(), text.size(), units, 2, &consumed), 1u);
  EXPECT_EQ(consumed, 1u);
}

}  // namespace
