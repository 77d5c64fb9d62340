// The fixture of the suite's writing tests: the numbered lines' checker
// behind a record check server registered as the log service.
#ifndef TRQ_TEST_SUITE_NUMBERED_LINES_FIXTURE_H_
#define TRQ_TEST_SUITE_NUMBERED_LINES_FIXTURE_H_

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "numbered_lines.h"
#include "record_check_server.h"
#include "registry_fixture.h"
#include "service_registration.h"
#include "test_support.h"

namespace trq_suite {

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

#endif  // TRQ_TEST_SUITE_NUMBERED_LINES_FIXTURE_H_
