// The reader's tests of damaged and unusual files: a model of how the
// reader cuts a file into records, and a walk of a log through the public
// cursor calls.
#ifndef TRQ_TEST_SUITE_READER_ORACLE_H_
#define TRQ_TEST_SUITE_READER_ORACLE_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "log_read_fixture.h"
#include "test_support.h"

namespace trq_suite {

// The records of a file as the reader defines them: lines end in CR LF (a
// CR or an LF alone ends nothing), a zero byte ends the file, and a line is
// a record when it begins with a digit.
template <typename Fn>
void ForEachModelRecord(const std::string& bytes, Fn fn) {
  size_t limit = bytes.find('\0');
  if (limit == std::string::npos) limit = bytes.size();
  size_t p = 0;
  for (;;) {
    size_t end = bytes.find("\r\n", p);
    if (end != std::string::npos && end + 1 >= limit) end = std::string::npos;
    size_t stop = end == std::string::npos ? limit : end;
    if (p < limit && bytes[p] >= '0' && bytes[p] <= '9') fn(p, stop - p);
    if (end == std::string::npos) break;
    p = end + 2;
    if (p == bytes.size()) break;
  }
}

inline std::vector<std::string> ModelRecords(const std::string& bytes) {
  std::vector<std::string> records;
  ForEachModelRecord(bytes, [&](size_t at, size_t length) { records.push_back(bytes.substr(at, length)); });
  return records;
}

// How many records ModelRecords would give, without holding them (a file of
// millions of short lines would not fit a 32-bit process as strings).
inline size_t CountModelRecords(const std::string& bytes) {
  size_t n = 0;
  ForEachModelRecord(bytes, [&](size_t, size_t) { ++n; });
  return n;
}

inline bool Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Every record of log `logName` in `dir`, first to last, through
// TRQOpenLogDirect2 / TRQGetLog / TRQSeekLog; at most `limit` records (a
// walk that goes on past it fails the test: it would not end).
inline std::vector<trq_test::Text> WalkLog(const trq_test::Text& dir, const char* logName, size_t limit) {
  std::vector<trq_test::Text> out;
  TRQLogPointer cursor;
  memset(&cursor, 0, sizeof cursor);
  unsigned int rc = TRQOpenLogDirect2(TRQ_TEXT(""), trq_test::W(logName).c_str(), dir.c_str(), &cursor);
  if (rc != 0) {
    if (cursor.isOpen == 1) TRQCloseLog(&cursor);
    return out;
  }
  std::vector<TRQ_WCHAR> buffer(4096);
  while (rc == 0) {
    unsigned int length = static_cast<unsigned int>(buffer.size());
    unsigned int got = TRQGetLog(&cursor, buffer.data(), &length);
    if (got == TRQ_ERR_BUFFER_SHORT) {
      buffer.resize(static_cast<size_t>(length) + 1);
      length = static_cast<unsigned int>(buffer.size());
      got = TRQGetLog(&cursor, buffer.data(), &length);
    }
    EXPECT_EQ(got, 0u);
    if (got != 0) break;
    out.emplace_back(buffer.data(), length);
    if (out.size() > limit) {
      ADD_FAILURE() << "the walk goes on past " << limit << " records";
      break;
    }
    rc = TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor);
  }
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
  return out;
}

// Compares a walk with the model's records: the same number, and each
// ASCII record equal (others go through the code page's conversion).
inline void ExpectRecords(const std::vector<trq_test::Text>& walked, const std::vector<std::string>& model,
                          const std::string& what) {
  ASSERT_EQ(walked.size(), model.size()) << what;
  for (size_t i = 0; i < model.size(); ++i) {
    if (Ascii(model[i])) {
      EXPECT_EQ(trq_test::N(walked[i]), model[i]) << what << ", record " << i;
    }
  }
}

}  // namespace trq_suite

#endif  // TRQ_TEST_SUITE_READER_ORACLE_H_
