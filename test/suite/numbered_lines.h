// The oracle of the writing tests: each line carries its writer and a
// sequence number ("#<writer>:<seq>#"); a checker sees every record the
// service stand-in receives and counts misframed, duplicated, reordered and
// missing lines per writer.
#ifndef TRQ_TEST_SUITE_NUMBERED_LINES_H_
#define TRQ_TEST_SUITE_NUMBERED_LINES_H_

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "log_record.h"
#include "record_check_server.h"
#include "registry_fixture.h"
#include "service_entry.h"
#include "test_support.h"

namespace trq_suite {

constexpr char kInitName[] = "SUITE";
constexpr char kLogName[] = "SLOG";

// The text of line `seq` of writer `writer`.
inline trq_test::Text NumberedText(int writer, int seq) {
  char text[48];
  snprintf(text, sizeof text, "#%d:%d#", writer, seq);
  return trq_test::W(text);
}

class NumberedLines {
 public:
  NumberedLines(int writers, int perWriter)
      : writers_(writers), per_writer_(perWriter), seen_(static_cast<size_t>(writers) * perWriter, 0) {}

  // Checks one record as it arrived on connection `connection`. Order is
  // kept per connection: the records of a new connection may be read before
  // the last ones of the connection it replaced.
  void Check(size_t connection, const uint8_t* r) {
    using namespace trq::record;
    std::lock_guard<std::mutex> hold(mutex_);
    ++records_;
    int writer = -1, seq = -1;
    if (!WellFormed(r, &writer, &seq)) {
      ++misframed_;
      return;
    }
    size_t at = static_cast<size_t>(writer) * per_writer_ + seq;
    if (seen_[at]++ > 0) ++duplicates_;
    auto key = std::make_pair(connection, writer);
    auto last = last_.find(key);
    if (last != last_.end() && seq <= last->second) ++reordered_;
    last_[key] = seq;
  }

  size_t records() { std::lock_guard<std::mutex> hold(mutex_); return records_; }
  size_t misframed() { std::lock_guard<std::mutex> hold(mutex_); return misframed_; }
  size_t duplicates() { std::lock_guard<std::mutex> hold(mutex_); return duplicates_; }
  size_t reordered() { std::lock_guard<std::mutex> hold(mutex_); return reordered_; }
  size_t missing() {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (int s : seen_) n += s == 0 ? 1 : 0;
    return n;
  }
  size_t expected() const { return seen_.size(); }

 private:
  // A record is whole when its length word, request code, names and fields
  // are what a writer sends, and text 1 is one line holding one marker of a
  // known writer and sequence.
  bool WellFormed(const uint8_t* r, int* writer, int* seq) const {
    using namespace trq::record;
    if (GetU16(r + kLengthOffset) != kSize || GetU16(r + kRequestOffset) != kPutLine) return false;
    if (GetU16(r + kReserved2Offset) != 0 || GetU32(r + kReserved4Offset) != 0) return false;
    size_t init = FieldLength(r + kInitNameOffset, kInitNameSize);
    size_t log = FieldLength(r + kLogNameOffset, kLogNameSize);
    size_t text = FieldLength(r + kText1Offset, kTextSize);
    if (init >= kInitNameSize || log >= kLogNameSize || text >= kTextSize) return false;
    if (FieldLength(r + kText2Offset, kTextSize) != 0) return false;
    if (std::string(reinterpret_cast<const char*>(r + kInitNameOffset), init) != kInitName) return false;
    if (std::string(reinterpret_cast<const char*>(r + kLogNameOffset), log) != kLogName) return false;
    std::string line(reinterpret_cast<const char*>(r + kText1Offset), text);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
    size_t open = line.find(",#");
    if (open == std::string::npos || line.find(",#", open + 1) != std::string::npos) return false;
    char end = 0;
    if (sscanf(line.c_str() + open + 1, "#%d:%d%c", writer, seq, &end) != 3 || end != '#') return false;
    return *writer >= 0 && *writer < writers_ && *seq >= 0 && *seq < per_writer_;
  }

  int writers_;
  int per_writer_;
  std::mutex mutex_;
  std::vector<int> seen_;
  std::map<std::pair<size_t, int>, int> last_;  // (connection, writer): last sequence
  size_t records_ = 0, misframed_ = 0, duplicates_ = 0, reordered_ = 0;
};

// A registry of its own, a record check server registered as the log
// service, and logging initialised; the lines' checker is made per test.
class NumberedLinesTest : public trq_test::RegistryTest {
 protected:
  void Start(int writers, int perWriter) {
    lines_ = std::make_unique<NumberedLines>(writers, perWriter);
    NumberedLines* lines = lines_.get();
    server_ = std::make_unique<RecordCheckServer>([lines](size_t c, const uint8_t* r) { lines->Check(c, r); });
    ASSERT_TRUE(server_->ok());
    entry_ = std::make_unique<trq_test::ServiceEntry>(trq_test::ServiceEntry::RegisteredFor(server_->port()));
    ASSERT_EQ(TRQInitLog(trq_test::W(kInitName).c_str(), 0x21), 0u);
  }
  static void Write(int writer, int seq) {
    TRQPutEventLog(TRQ_TEXT("SLOG"), NumberedText(writer, seq).c_str(), 1, TRQ_TEXT(""));
  }
  // Waits for every line, ends logging and checks the oracle's counts.
  void Finish() {
    server_->WaitForRecords(lines_->expected(), std::chrono::seconds(60));
    TRQEndLog();
    EXPECT_EQ(lines_->misframed(), 0u);
    EXPECT_EQ(lines_->duplicates(), 0u);
    EXPECT_EQ(lines_->reordered(), 0u);
    EXPECT_EQ(lines_->missing(), 0u);
  }
  void TearDown() override {
    TRQEndLog();
    server_.reset();
    entry_.reset();
    RegistryTest::TearDown();
  }

  std::unique_ptr<NumberedLines> lines_;
  std::unique_ptr<RecordCheckServer> server_;
  std::unique_ptr<trq_test::ServiceEntry> entry_;
};

}  // namespace trq_suite

#endif  // TRQ_TEST_SUITE_NUMBERED_LINES_H_
