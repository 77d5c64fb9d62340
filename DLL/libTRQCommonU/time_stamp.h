// The time stamp that begins every log line, as the log writers and the log
// context reach it.
#ifndef TRQ_TIME_STAMP_H_
#define TRQ_TIME_STAMP_H_

#include <stddef.h>
#include <stdint.h>

#include "TRQCommon.h"

namespace trq {

// The style that selects the milliseconds form of time stamps; every other
// value selects the seconds form.
constexpr uint32_t kTimeStampMilliseconds = 1;

// The process-global time-stamp style: 0 at load, set by a successful
// TRQInitLog and left alone by everything else. Readable and settable from
// any thread.
uint32_t TimeStampStyle();
void SetTimeStampStyle(uint32_t style);

// The time stamp of the current time, as TRQTimeCalcString writes it, into
// `capacity` characters of `destination`. Returns 0.
unsigned int CurrentTimeStamp(TRQ_WCHAR* destination, unsigned int capacity);
// The same text, for the log writers, which run inside a guard of their
// own: returns the length of what it wrote. Requires capacity > 0.
size_t CurrentTimeStampText(TRQ_WCHAR* destination, size_t capacity);

}  // namespace trq

#endif  // TRQ_TIME_STAMP_H_
