// What the log-writing tests share: a capture server registered as the log
// service, swaps of socket pieces, and the reading of captured records.
#ifndef TRQ_TEST_SUPPORT_LOG_FIXTURE_H_
#define TRQ_TEST_SUPPORT_LOG_FIXTURE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "capture_server.h"
#include "log_record.h"
#include "os/os.h"
#include "os_pieces.h"
#include "recorded_failure.h"
#include "registry_fixture.h"
#include "service_registration.h"
#include "test_support.h"

namespace trq_test {

// One record as it arrived, taken apart by the layout.
struct Record {
  std::string bytes;  // all 2084
  uint16_t length() const { return trq::record::GetU16(raw() + trq::record::kLengthOffset); }
  uint16_t request() const { return trq::record::GetU16(raw() + trq::record::kRequestOffset); }
  std::string init_name() const { return Field(trq::record::kInitNameOffset, trq::record::kInitNameSize); }
  std::string log_name() const { return Field(trq::record::kLogNameOffset, trq::record::kLogNameSize); }
  std::string text1() const { return Field(trq::record::kText1Offset, trq::record::kTextSize); }
  std::string text2() const { return Field(trq::record::kText2Offset, trq::record::kTextSize); }
  // True when every text field holds its terminator.
  bool terminated() const;

 private:
  const uint8_t* raw() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  std::string Field(size_t offset, size_t size) const {
    return std::string(bytes.data() + offset, trq::record::FieldLength(raw() + offset, size));
  }
};

// Splits a byte stream into records; a trailing part record fails the test.
std::vector<Record> SplitRecords(const std::string& stream);

// A capture server registered as the log service and a registry of its own
// for each test; logging is ended after each test.
class LogTest : public RegistryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Initialises logging, expecting success.
  void Init(const char* initName = "APP", unsigned short moduleNo = 0x21);
  // Waits for `count` records in all and returns every record received.
  std::vector<Record> WaitForRecords(size_t count);
  // The records received so far.
  std::vector<Record> Records();

  std::unique_ptr<CaptureServer> server_;
  std::unique_ptr<ServiceEntry> entry_;
};

}  // namespace trq_test

#endif
