// The UTF-16 formatter and scanner against the C library's narrow snprintf
// and sscanf, for the conversions, flags and widths the library uses.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wformat.h"
#include "wscan.h"

namespace {

using trq_test::Char;
using trq_test::N;
using trq_test::Text;
using trq_test::W;

// The reference half of the integer comparison: the C library formats the same format string and
// the same 32 bits that OurFormatInt hands to trq::Format. The value travels as unsigned even for
// %d, so one table of values serves the signed and the unsigned conversions.
std::string CFormatInt(const char* format, unsigned value) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Widens the format with W, formats into UTF-16 and narrows the outcome with N, so that both sides
// compare as std::string. The return value of trq::Format goes out through result because the
// caller checks it apart from the text.
std::string OurFormatInt(const char* format, unsigned value, int* result) {
  // The capacity passed below counts Char elements, not bytes, so sizeof buffer would overstate
  // it.
  Char buffer[256];
  *result = trq::Format(buffer, 256, W(format).c_str(), value);
  return N(buffer, 256);
}

TEST(Format, IntegerConversionsMatchSnprintf) {
  // Many entries combine flags that interact. "%0-5d" with 42 gives "42" and three spaces, as the
  // minus cancels the zero; "%8.3d" with 7 gives five spaces and "007"; "%.0d" with 0 gives no
  // characters; "%#x" with 0 gives "0" without a prefix.
  const char* formats[] = {"%d",     "%i",   "%5d",   "%-5d",   "%05d",   "%+d",   "% d",   "%.3d", "%8.3d",
                           "%-8.3d", "%02d", "%03d",  "%04d",   "%u",     "%10u",  "%x",    "%X",   "%#x",
                           "%#X",    "%08x", "%#08x", "%#010x", "%04X",   "%#04X", "%-#8x", "%.0d", "%.0x",
                           "%c",     "%3c",  "%-3c",  "[%d|]",  "%%%d%%", "%0-5d", "%+05d", "% 05d"};
  // Includes both ends of the int range: INT_MIN has no positive counterpart in an int, so a
  // formatter that simply negates it would go wrong.
  const unsigned values[] = {
      0u,          1u,          7u,    42u,   static_cast<unsigned>(-1),      static_cast<unsigned>(-42),
      10061u,      0x27000116u, 0x10u, 0x1Au, static_cast<unsigned>(INT_MIN), static_cast<unsigned>(INT_MAX),
      0xFFFFFFFFu, 65u};
  for (const char* format : formats) {
    for (unsigned value : values) {
      // A zero printed by %c would end the returned std::string early, while the formatter still
      // counts it as a character. For large values snprintf keeps only the low byte, so 0x27000116
      // would print as 0x16.
      if (strchr(format, 'c') != nullptr && (value == 0 || value > 0x7F)) continue;  // %c: printable ASCII only
      int result = 0;
      std::string ours = OurFormatInt(format, value, &result);
      std::string theirs = CFormatInt(format, value);
      EXPECT_EQ(ours, theirs) << "format " << format << " value " << value;
      // The result is the length without the terminator: 5 for "%05d" with 42.
      EXPECT_EQ(result, static_cast<int>(theirs.size())) << format;
    }
  }
}

TEST(Format, TextConversionsMatchSnprintf) {
  // Only "%s,%s" consumes both arguments; the others must leave the second one unused without
  // failing. With "Pump", "%.2s" gives "Pu" and "%5.2s" gives three spaces and "Pu".
  const char* formats[] = {"%s", "%10s", "%-10s", "%.2s", "%5.2s", "<%s>", "%s,%s"};
  const char* texts[] = {"", "a", "Pump", "a longer text, with commas", "\"quoted\""};
  for (const char* format : formats) {
    for (const char* text : texts) {
      char theirs[256];
      snprintf(theirs, sizeof theirs, format, text, text);
      Char ours[256];
      // Named so that one wide copy serves both arguments; the temporary made from the format
      // lives until the call's full expression ends.
      Text wide = W(text);
      int result = trq::Format(ours, 256, W(format).c_str(), wide.c_str(), wide.c_str());
      EXPECT_EQ(N(ours, 256), theirs) << format << " / " << text;
      EXPECT_EQ(result, static_cast<int>(strlen(theirs)));
    }
  }
}

TEST(Format, LogLineFormatsMatchSnprintf) {
  char theirs[512];
  Char ours[512];
  snprintf(theirs, sizeof theirs, "%s,ERROR,0x%08x,%s,%s:%d:%s:%d,0x%04X:%s:%d:\"%s\"\n", "2018/04/05 10:24:44 +09:00",
           0x2700010au, "text", "C:\\App\\app.exe", 4242, "Pump", 88, 0x1Au, "Registry", 186, "TRQOpenRegistry");
  // The argument types differ on purpose from the narrow call: an unsigned short goes to %04X and
  // an unsigned 186 to %d, and the text must still be the same.
  trq::Format(ours, 512, W("%s,ERROR,0x%08x,%s,%s:%d:%s:%d,0x%04X:%s:%d:\"%s\"\n").c_str(),
              W("2018/04/05 10:24:44 +09:00").c_str(), 0x2700010au, W("text").c_str(), W("C:\\App\\app.exe").c_str(),
              4242, W("Pump").c_str(), 88, static_cast<unsigned short>(0x1A), W("Registry").c_str(), 186u,
              W("TRQOpenRegistry").c_str());
  EXPECT_EQ(N(ours, 512), theirs);

  snprintf(theirs, sizeof theirs, "%04d/%02d/%02d %02d:%02d:%02d.%03d", 2018, 4, 5, 1, 2, 3, 7);
  trq::Format(ours, 512, W("%04d/%02d/%02d %02d:%02d:%02d.%03d").c_str(), 2018, 4, 5, 1, 2, 3, 7);
  EXPECT_EQ(N(ours, 512), theirs);

  snprintf(theirs, sizeof theirs, "%s\nERROR=%#08x\nApp.=%s\nAT=0x%04x:%s:%d:%s", "msg", 10061u, "app", 16u, "LogInit",
           665, "TRQTimeParseString");
  trq::Format(ours, 512, W("%s\nERROR=%#08x\nApp.=%s\nAT=0x%04x:%s:%d:%s").c_str(), W("msg").c_str(), 10061u,
              W("app").c_str(), 16u, W("LogInit").c_str(), 665, W("TRQTimeParseString").c_str());
  EXPECT_EQ(N(ours, 512), theirs);
  // Checks against fixed text, whatever the C library does. Offset 4 skips "msg" and its line
  // feed, and the 15 characters are "ERROR=", eight for the number and a line feed. The width of 8
  // includes "0x", so 10061, which is 0x274d, gets six digits.
  EXPECT_EQ(N(ours, 512).substr(4, 15), "ERROR=0x00274d\n");
}

// A text that comes with its length formats exactly as the same text
// terminated: widths, precisions and cuts alike, into a wide buffer and
// straight into an 8-bit field.
TEST(Format, CountedTextFormatsAsItsTerminatedText) {
  const char* formats[] = {"%s", "%10s", "%-10s", "%.2s", "%5.2s", "<%s|%.3s>"};
  // The last text has characters of two and three UTF-8 bytes, so a cut counted in bytes can fall
  // inside a character.
  const Text texts[] = {W(""), W("a"), W("Pump"), W("a longer text, with commas"),
                        Text(TRQ_TEXT("caf\u00e9 \u20ac und mehr"))};
  for (const char* format : formats) {
    const Text wide_format = W(format);
    for (const Text& text : texts) {
      // Points into text, which outlives each call that uses counted.
      const trq::CountedText counted{text.c_str(), text.size()};
      // Capacity 1 has room for the terminator alone, 3 and 8 cut the longer results, and 256
      // holds them all.
      for (size_t capacity : {1, 3, 8, 256}) {
        // Both buffers start with the same filler and are compared whole, so a difference behind
        // the terminator shows as well.
        std::vector<Char> plain(capacity, u'#'), fast(capacity, u'#');
        const int plain_result = trq::Format(plain.data(), capacity, wide_format.c_str(), text.c_str(), text.c_str());
        const int fast_result = trq::Format(fast.data(), capacity, wide_format.c_str(), counted, counted);
        EXPECT_EQ(fast, plain) << format << " / " << N(text.c_str(), 64) << " in " << capacity;
        EXPECT_EQ(fast_result, plain_result) << format << " in " << capacity;
      }
      // Small fields meet large unit counts and large fields meet small ones, so the two forms
      // must agree whichever limit is tighter.
      for (size_t field_size : {4, 16, 64}) {
        for (size_t units : {3, 8, 256}) {
          // The 0xAA filler makes a byte that only one of the two calls writes visible, zero bytes
          // included.
          std::vector<uint8_t> plain(field_size, 0xAA), fast(field_size, 0xAA);
          // The argument count is passed by hand as 2, so it must follow the length of these
          // arrays.
          const trq::FormatArg plain_args[] = {text.c_str(), text.c_str()};
          const trq::FormatArg fast_args[] = {counted, counted};
          const bool plain_taken = trq::FormatArgsToField(plain.data(), field_size, units, trq::FieldEncoding::kUtf8,
                                                          wide_format.c_str(), plain_args, 2);
          const bool fast_taken = trq::FormatArgsToField(fast.data(), field_size, units, trq::FieldEncoding::kUtf8,
                                                         wide_format.c_str(), fast_args, 2);
          EXPECT_EQ(fast_taken, plain_taken) << format;
          EXPECT_EQ(fast, plain) << format << " / " << N(text.c_str(), 64) << " field " << field_size << " units "
                                 << units;
        }
      }
    }
  }
}

TEST(Format, TextThatDoesNotFitIsCutAndTerminated) {
  const std::string full = "0123456789";
  // Runs from room for the terminator alone to one element more than needed. The ten digits first
  // fit at capacity 11.
  for (size_t capacity = 1; capacity <= full.size() + 2; ++capacity) {
    // The four extra elements are guards: they keep their filler unless the formatter writes past
    // the capacity it was given.
    std::vector<Char> buffer(capacity + 4, u'#');
    int result = trq::Format(buffer.data(), capacity, W("%s").c_str(), W(full).c_str());
    // One element is reserved for the terminator: capacity 4 keeps "012" and puts the zero at
    // index 3.
    size_t kept = capacity - 1 < full.size() ? capacity - 1 : full.size();
    EXPECT_EQ(N(buffer.data(), capacity), full.substr(0, kept)) << capacity;
    EXPECT_EQ(buffer[kept], 0) << capacity;
    for (size_t i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << "wrote past capacity " << capacity;
    // A cut gives -1, unlike snprintf, which returns the length it would have needed.
    EXPECT_EQ(result, capacity > full.size() ? static_cast<int>(full.size()) : -1) << capacity;
  }
  Char untouched = u'#';
  // With capacity 0 not even a terminator may be written.
  EXPECT_EQ(trq::Format(&untouched, 0, W("abc").c_str()), -1);
  EXPECT_EQ(untouched, u'#');
}

TEST(Format, RefusesWhatItCannotFormat) {
  struct Case {
    const char* format;
    // What stays in the buffer, terminated, after the refusal: the output up to the conversion
    // that failed.
    const char* kept;
  };
  const Case cases[] = {
      {"ab%ld", "ab"},    // length modifiers are not implemented
      {"ab%f", "ab"},     // nor floating point
      {"ab%", "ab"},      // a lone percent sign
      {"ab%d%d", "ab1"},  // a missing argument
      {"ab%s", "ab"},     // an integer given for text
  };
  for (const Case& c : cases) {
    Char buffer[32];
    // Each format gets the single integer 1, which is why the second %d finds no argument and %s
    // finds one of the wrong kind.
    EXPECT_EQ(trq::Format(buffer, 32, W(c.format).c_str(), 1), -1) << c.format;
    EXPECT_EQ(N(buffer, 32), c.kept) << c.format;
  }
  Char buffer[32];
  EXPECT_EQ(trq::Format(buffer, 32, W("%d").c_str(), W("text").c_str()), -1);
  // The cast gives the null pointer the type of a text argument. The result 2 counts just the
  // brackets.
  EXPECT_EQ(trq::Format(buffer, 32, W("[%s]").c_str(), static_cast<const Char*>(nullptr)), 2);
  EXPECT_EQ(N(buffer, 32), "[]");  // a null text is formatted as empty
}

// ---- Scanning --------------------------------------------------------------

struct ScanCase {
  const char* format;
  // One letter for each conversion that stores a value, in order; "%%" stores none and has no
  // letter. The length of the string is the argument count, and a wrong letter would give sscanf a
  // pointer to the wrong type.
  const char* kinds;  // 'd' for an int field, 'c' for a character field
};

const ScanCase kScanFormats[] = {
    {"%04d/%02d/%02d %02d:%02d:%02d.%03d %c%02d:%02d", "dddddddcdd"},
    {"%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d", "ddddddcdd"},
    {"%04d/%02d/%02d %02d:%02d:%02d", "dddddd"},
    {"%d-%04d%02d%02d", "dddd"},
    {"%d", "d"},
    {"%3d%d", "dd"},
    {"%c%c", "cc"},
    {"x%dy", "d"},
    {"%d %% %d", "dd"},
};

// Each input meets each format, so most pairs stop early, and the point where they stop is what is
// compared. "20180/04/05 10:24:44" under "%04d/" yields one field: the width takes 2018, and the
// next character is 0, not the slash.
const char* const kScanInputs[] = {
    "2018/04/05 10:24:44 +09:00",
    "2018/04/05 10:24:44.999 +09:00",
    "2018/04/05 10:24:44.123",
    "2018/04/05 10:24:44 +0900",
    "2018/04/05 10:24:44 -03:30",
    "2018/04/05 10:24:44 x09:00",
    "2018/04/05 10:24:44  \t+09:00",
    "2018/04/05 10:24:44\n-00:00",
    " 2018/ 4/ 5  1: 2: 3 + 9: 0",
    "2018/4/5 1:2:3 +9:0",
    "2018-04-05 10:24:44 +09:00",
    "20180/04/05 10:24:44",
    "+2018/-4/05 10:24:44",
    "2018/04/05 10:24:44,ERROR,0x00000000",
    "12-20180405.log",
    "-20180405.log",
    "1-2018045.log",
    "M1-20180405.log",
    "7",
    "-7",
    "+7",
    "-",
    "+",
    "  -12x",
    "123456",
    "x42y",
    "x42",
    "1 % 2",
    "1 %2",
    "1%2",
    "",
    "   ",
    "ab",
    "a",
};

TEST(Scan, MatchesSscanf) {
  for (const ScanCase& sc : kScanFormats) {
    const size_t count = strlen(sc.kinds);
    for (const char* input : kScanInputs) {
      int c_ints[12] = {0};
      char c_chars[12] = {0};
      void* c_args[12];
      int our_ints[12] = {0};
      Char our_chars[12] = {0};
      std::vector<trq::ScanArg> our_args;
      // The sscanf call below has a fixed list of twelve pointers, so each slot gets a valid
      // target first. Those beyond the format's conversions are ignored; a format with more than
      // twelve would need larger arrays and a longer call.
      for (size_t i = 0; i < 12; ++i) c_args[i] = &c_ints[i];
      for (size_t i = 0; i < count; ++i) {
        if (sc.kinds[i] == 'c') {
          c_args[i] = &c_chars[i];
          our_args.emplace_back(&our_chars[i]);
        } else {
          our_args.emplace_back(&our_ints[i]);
        }
      }
      int theirs = sscanf(input, sc.format, c_args[0], c_args[1], c_args[2], c_args[3], c_args[4], c_args[5], c_args[6],
                          c_args[7], c_args[8], c_args[9], c_args[10], c_args[11]);
      int ours = trq::ScanArgs(W(input).c_str(), W(sc.format).c_str(), our_args.data(), our_args.size());
      // Asserts rather than expects, because the loop below uses this count as its bound. An empty
      // input gives EOF, which is negative, and the loop then does not run.
      ASSERT_EQ(ours, theirs) << "format " << sc.format << " input \"" << input << "\"";
      // Fields after the point of failure are not stored, so only the first ones are compared.
      for (int i = 0; i < ours; ++i) {
        if (sc.kinds[i] == 'c') {
          // Through unsigned char first: where char is signed, a byte above 0x7F would otherwise
          // widen to a different UTF-16 unit.
          EXPECT_EQ(our_chars[i], static_cast<Char>(static_cast<unsigned char>(c_chars[i])))
              << sc.format << " / " << input << " field " << i;
        } else {
          EXPECT_EQ(our_ints[i], c_ints[i]) << sc.format << " / " << input << " field " << i;
        }
      }
    }
  }
}

TEST(Scan, SignIsTakenAsItComesAndWidthsCountIt) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, zh = 0, zm = 0;
  Char sign = 0;
  // The tilde is no sign, yet %c stores it: judging that character is left to the caller of Scan.
  // The space before %c in the format skips the blank, which %c by itself would store.
  const Text in = W("2018/04/05 10:24:44 ~09:30");
  ASSERT_EQ(trq::Scan(in.c_str(), W("%04d/%02d/%02d %02d:%02d:%02d %c%02d:%02d").c_str(), &y, &mo, &d, &h, &mi, &s,
                      &sign, &zh, &zm),
            9);
  EXPECT_EQ(sign, u'~');
  EXPECT_EQ(zh, 9);
  EXPECT_EQ(zm, 30);

  int a = 0, b = 0;
  ASSERT_EQ(trq::Scan(W("-12345").c_str(), W("%3d%d").c_str(), &a, &b), 2);
  EXPECT_EQ(a, -12);  // the sign is one of the three characters
  EXPECT_EQ(b, 345);
}

TEST(Scan, OutOfRangeNumbersAreClamped) {
  int v = 0;
  // Twenty nines exceed even 64 bits, so the scanner cannot rely on a wider type to hold the
  // number before clamping. The field still counts as converted. The C library is no reference
  // here, as sscanf leaves an overflowing number undefined.
  ASSERT_EQ(trq::Scan(W("99999999999999999999").c_str(), W("%d").c_str(), &v), 1);
  EXPECT_EQ(v, INT_MAX);
  ASSERT_EQ(trq::Scan(W("-99999999999999999999").c_str(), W("%d").c_str(), &v), 1);
  EXPECT_EQ(v, INT_MIN);
}

TEST(Scan, NullInputOrFormatFails) {
  // A start value that no scan here would produce, so the last check shows that neither failed
  // call stored anything.
  int v = 5;
  EXPECT_EQ(trq::Scan(nullptr, W("%d").c_str(), &v), -1);
  EXPECT_EQ(trq::Scan(W("1").c_str(), nullptr, &v), -1);
  EXPECT_EQ(v, 5);
}

}  // namespace
