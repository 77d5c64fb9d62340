// Temporary stand-ins for the time-stamp and registry units while they are
// built elsewhere; removed when those units are merged.
#ifndef TRQ_PENDING_STUBS_H_
#define TRQ_PENDING_STUBS_H_

#include <stddef.h>
#include <stdint.h>

#include "TRQCommon.h"

namespace trq {
void CurrentTimeStamp(TRQ_WCHAR* destination, size_t capacity);
void SetTimeStampStyle(uint32_t style);
namespace os {
unsigned int ShowMessageBox(const TRQ_WCHAR* caption, const TRQ_WCHAR* text, unsigned int type);
}
}  // namespace trq

#endif
