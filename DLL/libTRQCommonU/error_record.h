// The per-thread error record, as the units reach it.
#ifndef TRQ_ERROR_RECORD_H_
#define TRQ_ERROR_RECORD_H_

#include <stdint.h>

#include "TRQCommon.h"

namespace trq {

// The calling thread's record, or null when the thread has none (or the
// library holds no thread-local slot). Never creates one.
const _TRQErrorInfo* ThreadRecord();

// The module number that _TRQSetError uses for module number 0. Set by a
// successful TRQInitLog; readable from any thread.
void SetDefaultModuleNumber(uint16_t moduleNo);
uint16_t DefaultModuleNumber();

}  // namespace trq

#endif  // TRQ_ERROR_RECORD_H_
