/*
 * Runs each logging test against a live capture server and cuts the bytes it collected into
 * fixed-size records. Setup starts the server before registering its port; teardown ends logging
 * while the server still exists.
 */
#include "log_fixture.h"

namespace trq_test {

bool Record::terminated() const {
  using namespace trq::record;
  const uint8_t* p = raw();
  // A length equal to the field size means no terminator was found.
  return FieldLength(p + kInitNameOffset, kInitNameSize) < kInitNameSize &&
         FieldLength(p + kLogNameOffset, kLogNameSize) < kLogNameSize &&
         FieldLength(p + kText1Offset, kTextSize) < kTextSize && FieldLength(p + kText2Offset, kTextSize) < kTextSize;
}

std::vector<Record> SplitRecords(const std::string& stream) {
  std::vector<Record> records;
  // Doesn't stop the split: 5000 bytes fail the test yet still yield two records, leaving 832
  // bytes out.
  EXPECT_EQ(stream.size() % trq::record::kSize, 0u) << "a part record arrived";
  for (size_t at = 0; at + trq::record::kSize <= stream.size(); at += trq::record::kSize) {
    records.push_back(Record{stream.substr(at, trq::record::kSize)});
  }
  return records;
}

void LogTest::SetUp() {
  RegistryTest::SetUp();
  server_ = std::make_unique<CaptureServer>();
  ASSERT_TRUE(server_->ok());
  entry_ = std::make_unique<ServiceEntry>(ServiceEntry::RegisteredFor(server_->port()));
}

void LogTest::TearDown() {
  TRQEndLog();
  server_.reset();
  entry_.reset();
  RegistryTest::TearDown();
}

void LogTest::Init(const char* initName, unsigned short moduleNo) {
  ASSERT_EQ(TRQInitLog(W(initName).c_str(), moduleNo), 0u);
}

std::vector<Record> LogTest::WaitForRecords(size_t count) {
  // The count is cumulative: after two records, waiting for three more takes 5.
  EXPECT_TRUE(server_->WaitForBytes(count * trq::record::kSize)) << "waiting for " << count << " records";
  return Records();
}

std::vector<Record> LogTest::Records() { return SplitRecords(server_->AllBytes()); }

}  // namespace trq_test
