// Temporary stand-ins; see pending_stubs.h.
#include "pending_stubs.h"

#include "wtext.h"

namespace trq {
void CurrentTimeStamp(TRQ_WCHAR* destination, size_t capacity) {
  // The text is the same on every call, whatever the clock says, so stamps made here cannot order
  // log lines.
  CopyTerminated(destination, TRQ_TEXT("2000/01/01 00:00:00 +00:00"), capacity);
}
void SetTimeStampStyle(uint32_t) {}
namespace os {
unsigned int ShowMessageBox(const TRQ_WCHAR*, const TRQ_WCHAR*, unsigned int) { return 0; }
}  // namespace os
}  // namespace trq

extern "C" {
TRQ_API unsigned int TRQOpenRegistry(HKEY, const TRQ_WCHAR*, const TRQ_WCHAR*, const TRQ_WCHAR*, const TRQ_WCHAR*, int,
                                     HKEY*) {
  // The output handle is left unwritten, so callers must test the result before using it.
  return TRQ_ERR_REG_READ;
}
TRQ_API unsigned int TRQCloseRegistry(HKEY) { return 0; }
// The default `d` is stored even though the call reports failure, so `v` must not be null.
TRQ_API unsigned int TRQGetRegistryU32(HKEY, const TRQ_WCHAR*, unsigned int d, unsigned int* v) {
  *v = d;
  return TRQ_ERR_REG_READ;
}
TRQ_API unsigned int TRQGetCommonRegistryU32(HKEY, const TRQ_WCHAR*, const TRQ_WCHAR*, const TRQ_WCHAR*,
                                             const TRQ_WCHAR*, unsigned int d, unsigned int* v) {
  *v = d;
  return TRQ_ERR_REG_READ;
}
}
