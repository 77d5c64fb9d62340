// Arguments at their limits, run under AddressSanitizer in the linux-asan
// build: null and empty pointers, names one short of, at and one past their
// fields, texts around the 1,024-byte fields and far beyond them, and
// buffers of exactly the size a call may use (on the heap, without a
// terminator, so that a read or write one element past them is reported).
// Every cut falls exactly at the field's size.
#include <memory>

#include "log_fixture.h"
#include "reader_oracle.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

using trq_test::N;
using trq_test::Text;
using trq_test::W;

// `text` in a heap block of exactly its length: no terminator.
std::unique_ptr<TRQ_WCHAR[]> Unterminated(const std::string& text) {
  std::unique_ptr<TRQ_WCHAR[]> block(new TRQ_WCHAR[text.size()]);
  for (size_t i = 0; i < text.size(); ++i) block[i] = static_cast<TRQ_WCHAR>(text[i]);
  return block;
}

std::string Letters(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

class ArgumentLimits : public trq_test::LogTest {};

TEST_F(ArgumentLimits, InitNamesAreCutAtFifteenCharacters) {
  EXPECT_EQ(TRQInitLog(nullptr, 1), TRQ_ERR_INVALID_ARG);
  for (size_t n : {0, 1, 14, 15, 16, 17, 300}) {
    ASSERT_EQ(TRQInitLog(W(Letters(n)).c_str(), 1), 0u) << n;
    TRQPutEventLog(TRQ_TEXT("L"), TRQ_TEXT("t"), 1, TRQ_TEXT(""));
    TRQEndLog();
  }
  // Exactly as many characters as the name keeps, and one more, unterminated.
  for (size_t n : {15, 16}) {
    auto name = Unterminated(Letters(n));
    ASSERT_EQ(TRQInitLog(name.get(), 1), 0u);
    TRQ_WCHAR* back = new TRQ_WCHAR[16];
    EXPECT_EQ(TRQGetInitLogInfo(back, nullptr), 0u);
    EXPECT_EQ(N(back, 16), Letters(15));
    delete[] back;
    TRQPutEventLog(TRQ_TEXT("L"), TRQ_TEXT("t"), 1, TRQ_TEXT(""));
    TRQEndLog();
  }
  auto records = WaitForRecords(9);
  ASSERT_EQ(records.size(), 9u);
  const size_t expected[] = {0, 1, 14, 15, 15, 15, 15, 15, 15};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].terminated());
    EXPECT_EQ(records[i].init_name(), Letters(expected[i])) << i;
  }
}

TEST_F(ArgumentLimits, LogNamesAreCutAtSevenBytes) {
  Init();
  const size_t lengths[] = {0, 7, 8, 9};
  for (size_t n : lengths) TRQPutEventLog(W(Letters(n)).c_str(), TRQ_TEXT("t"), 1, TRQ_TEXT(""));
  auto exact = Unterminated(Letters(8));
  TRQPutEventLog(exact.get(), TRQ_TEXT("t"), 1, TRQ_TEXT(""));
  TRQPutEventLog(nullptr, TRQ_TEXT("t"), 1, TRQ_TEXT(""));
  auto records = WaitForRecords(6);
  ASSERT_EQ(records.size(), 6u);
  const size_t expected[] = {0, 7, 7, 7, 7, 0};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].terminated());
    EXPECT_EQ(records[i].log_name(), Letters(expected[i])) << i;
  }
}

// Delete and replace send the caller's text with a line feed: 1,022
// characters and the line feed fill text 1 to its last byte before the
// terminator; anything longer is cut at 1,023 characters.
TEST_F(ArgumentLimits, TextsAreCutAtTheirFields) {
  Init();
  const size_t lengths[] = {0, 1022, 1023, 1024, 1025, 65536};
  for (size_t n : lengths) EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("L"), W(Letters(n)).c_str()), 0u);
  for (size_t n : lengths) EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("L"), TRQ_TEXT("old"), W(Letters(n)).c_str()), 0u);
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("L"), nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("L"), nullptr, TRQ_TEXT("new")), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQReplaceLog(TRQ_TEXT("L"), TRQ_TEXT("old"), nullptr), TRQ_ERR_INVALID_ARG);
  // Event lines of every writer with a text far past the line.
  const std::string huge = Letters(65536);
  TRQPutEventLog(TRQ_TEXT("L"), W(huge).c_str(), 1, W(huge).c_str());
  TRQPutDebugLog(TRQ_TEXT("L"), W(huge).c_str(), 9, 1, W(huge).c_str());
  TRQPutErrorLog(TRQ_TEXT("L"), W(huge).c_str());
  auto records = WaitForRecords(15);
  ASSERT_EQ(records.size(), 15u);
  for (size_t i = 0; i < 6; ++i) {
    size_t n = lengths[i];
    std::string expected = n <= 1022 ? Letters(n) + "\n" : Letters(1023);
    EXPECT_EQ(records[i].text1(), expected) << n;
    EXPECT_EQ(records[6 + i].text1(), "old\n");
    EXPECT_EQ(records[6 + i].text2(), expected) << n;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].terminated()) << i;
    EXPECT_LE(records[i].text1().size(), 1023u);
  }
  for (size_t i = 12; i < 15; ++i) EXPECT_EQ(records[i].text1().size(), 1023u) << i;
}

// Output buffers of exactly the size needed, and one less.
TEST(ArgumentLimitsBuffers, ResultsFitExactBuffers) {
  for (unsigned int capacity : {27u, 26u, 1u}) {
    std::unique_ptr<TRQ_WCHAR[]> stamp(new TRQ_WCHAR[capacity]);
    EXPECT_EQ(TRQTimeCalcString(1522891484, stamp.get(), capacity), 0u);
    EXPECT_EQ(N(stamp.get(), capacity).size(), capacity - 1) << capacity;
  }
  EXPECT_EQ(TRQTimeCalcString(1522891484, nullptr, 27), 0u);
  long value = 0;
  EXPECT_EQ(TRQTimeParseString(nullptr, &value), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQTimeParseString(TRQ_TEXT(""), &value), TRQ_ERR_NOT_FOUND);
  // A stamp with nothing after it, in a block of exactly its characters:
  // the parse stops at the stamp's end.
  auto stamp = Unterminated("2018/04/05 10:24:44 +09:00");
  EXPECT_EQ(TRQTimeParseString(stamp.get(), &value), 0u);
  EXPECT_EQ(value, 1522891484);
}

TEST(ArgumentLimitsBuffers, RecordsFitExactBuffers) {
  trq_test::TempDir dir;
  const std::string line = trq_test::Record(1522891484, Letters(2000));
  dir.Write("ALM1-20180405.log", line + "\r\n");
  TRQLogPointer cursor;
  memset(&cursor, 0, sizeof cursor);
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, TRQ_TEXT("ALM"), dir.dir().c_str(), &cursor), 0u);
  unsigned int length = 0;
  TRQ_WCHAR none[1];
  EXPECT_EQ(TRQGetLog(&cursor, none, &length), TRQ_ERR_BUFFER_SHORT);
  ASSERT_EQ(length, line.size());
  for (unsigned int capacity : {length, length + 1}) {
    std::unique_ptr<TRQ_WCHAR[]> out(new TRQ_WCHAR[capacity]);
    unsigned int got = capacity;
    EXPECT_EQ(TRQGetLog(&cursor, out.get(), &got), capacity > length ? 0u : TRQ_ERR_BUFFER_SHORT);
    if (capacity > length) EXPECT_EQ(N(out.get(), capacity), line);
  }
  EXPECT_EQ(TRQGetLog(&cursor, nullptr, &length), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQGetLog(&cursor, none, nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
  // Names at the reader's limits: a log name of 31 characters is taken, 32
  // are not; the product key and the name together stay below 64.
  for (size_t n : {31, 32}) {
    TRQLogPointer c;
    memset(&c, 0, sizeof c);
    unsigned int rc = TRQOpenLogDirect2(nullptr, W(Letters(n)).c_str(), dir.dir().c_str(), &c);
    EXPECT_EQ(rc == TRQ_ERR_INVALID_ARG, n == 32) << n;
    if (c.isOpen == 1) TRQCloseLog(&c);
  }
  TRQLogPointer c;
  memset(&c, 0, sizeof c);
  EXPECT_EQ(TRQOpenLogDirect2(W(Letters(40)).c_str(), W(Letters(24)).c_str(), dir.dir().c_str(), &c),
            TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, nullptr, dir.dir().c_str(), &c), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, TRQ_TEXT("ALM"), nullptr, &c), TRQ_ERR_INVALID_ARG);
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, TRQ_TEXT("ALM"), dir.dir().c_str(), nullptr), TRQ_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace trq_suite
