// The line rewrite of delete and replace requests, on stored file contents
// read in pieces of every small size (a line end, a line or the text cut
// between two pieces) and in one piece.
#include <gtest/gtest.h>

#include <string>

#include "stored_lines.h"

namespace trqlogd_test {
namespace {

constexpr size_t kPieces[] = {1, 2, 3, 5, trqlogd::kWriteBatch};

TEST(RewriteLinesTest, DeleteLeavesOutEveryLineThatHoldsTheText) {
  struct Case {
    std::string content, text, expected;
    size_t changed;
  } cases[] = {
      {"1 a\r\n2 b\r\n3 ab\r\n", "a", "2 b\r\n", 2},
      {"1 a\r\n2 b\r\n", "x", "1 a\r\n2 b\r\n", 0},
      {"1 a\r\n2 b", "b", "1 a\r\n", 1},  // a last line without its line end
      {"1 a\r\n2 b", "a", "2 b", 1},
      {"1 a\r\n continued a\r\n2 b\r\n", "continued", "1 a\r\n2 b\r\n", 1},  // lines, not records
      {"1 a\rb\r\n2 c\r\n", "a\rb", "2 c\r\n", 1},                           // a lone CR is inside the line
      {"1 a\r\n2 b\r\n", "\r\n", "1 a\r\n2 b\r\n", 0},                       // the line end is no part of a line
      {"", "a", "", 0},
      {"\r\n\r\n1 a\r\n", "1", "\r\n\r\n", 1},
      {"1 a\r", "a", "", 1},                      // a lone CR at the very end
      {"1 a\r\r\n2 b\r\n", "a\r", "2 b\r\n", 1},  // a CR before the line end belongs to the line
      {"\r\n", "x", "\r\n", 0},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      size_t changed = 99;
      EXPECT_EQ(trqlogd::RewriteLines(c.content, c.text, nullptr, &changed, piece), c.expected)
          << c.content << " / " << c.text << " in pieces of " << piece;
      EXPECT_EQ(changed, c.changed) << c.content << " / " << c.text << " in pieces of " << piece;
    }
  }
}

TEST(RewriteLinesTest, ReplacePutsTheNewTextInPlaceOfEveryOccurrence) {
  struct Case {
    std::string content, text, replacement, expected;
    size_t changed;
  } cases[] = {
      {"1 a a\r\n2 b\r\n3 a\r\n", "a", "xy", "1 xy xy\r\n2 b\r\n3 xy\r\n", 2},
      {"1 aaa\r\n", "aa", "b", "1 ba\r\n", 1},    // occurrences do not overlap
      {"1 a\r\n", "a", "", "1 \r\n", 1},          // replaced by nothing
      {"1 a\r\n2 b", "b", "c", "1 a\r\n2 c", 1},  // the last line keeps having no line end
      {"1 a\r\n", "a", "a", "1 a\r\n", 1},        // counted, though the line is the same
      {"1 a\r\n", "x", "y", "1 a\r\n", 0},
      // A continuation never becomes a record of its own.
      {"1 a\r\n b\r\n", " b", "7 b", "1 a\r\n 7 b\r\n", 1},
      {"1 a\r\nx\r\n", "x", "2018/04/05 10:24:44 +09:00,EVENT", "1 a\r\n 2018/04/05 10:24:44 +09:00,EVENT\r\n", 1},
      // A record may stop being one: its first characters are the caller's
      // to replace.
      {"1 a\r\n", "1", "x", "x a\r\n", 1},
      {"1 a\r\n", "a", "b\r\n c", "1 b\r\n c\r\n", 1},  // a stored line break in the new text
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      size_t changed = 99;
      EXPECT_EQ(trqlogd::RewriteLines(c.content, c.text, &c.replacement, &changed, piece), c.expected)
          << c.content << " / " << c.text << " -> " << c.replacement << " in pieces of " << piece;
      EXPECT_EQ(changed, c.changed) << c.content << " / " << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace trqlogd_test
