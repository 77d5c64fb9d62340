// The failure in the calling thread's error record, as the tests read and
// check it.
#ifndef TRQ_TEST_SUPPORT_RECORDED_FAILURE_H_
#define TRQ_TEST_SUPPORT_RECORDED_FAILURE_H_

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "test_support.h"

namespace trq_test {

// What TRQGetError hands out, as plain strings.
struct Recorded {
  unsigned int code = 0;
  unsigned int line = 0;
  std::string unit;
  std::string operation;
  unsigned short module = 0;
};

inline Recorded LastFailure() {
  _TRQErrorInfo info;
  memset(&info, 0, sizeof info);
  TRQGetError(&info);
  Recorded r;
  r.code = info.errorCode;
  r.line = info.line;
  r.unit = N(info.fileName, 32);
  r.operation = N(info.funcName, 128);
  r.module = info.moduleNo;
  return r;
}

// Puts a harmless failure in the record, so that a test sees which failure
// a call leaves behind.
inline void ClearRecord() { _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none")); }

// Puts a marker failure in the record, to see whether a call leaves the
// record alone; MarkStillThere() tells.
inline void MarkFailure() { _TRQSetError(7, TRQ_TEXT("Marker.cpp"), 4242, 0x1234, TRQ_TEXT("Marker")); }
inline bool MarkStillThere() {
  Recorded r = LastFailure();
  return r.code == 0x1234 && r.line == 4242 && r.operation == "Marker";
}

// The names the log-writing tests use.
using Failure = Recorded;
inline Recorded ThreadFailure() { return LastFailure(); }

}  // namespace trq_test

// Expects the record to hold this failure of the library's own module.
#define EXPECT_RECORDED(unit_, line_, code_, operation_) \
  do {                                                   \
    ::trq_test::Recorded r_ = ::trq_test::LastFailure(); \
    EXPECT_EQ(r_.unit, unit_);                           \
    EXPECT_EQ(r_.line, static_cast<unsigned>(line_));    \
    EXPECT_EQ(r_.code, static_cast<unsigned>(code_));    \
    EXPECT_EQ(r_.operation, operation_);                 \
    EXPECT_EQ(r_.module, TRQ_MODULE_COMMON);             \
  } while (0)

#endif  // TRQ_TEST_SUPPORT_RECORDED_FAILURE_H_
