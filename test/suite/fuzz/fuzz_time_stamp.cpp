// The time-stamp parser on arbitrary text: the bytes taken two at a time
// as UTF-16 units, terminated.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "TRQCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TRQ_WCHAR> text(size / 2 + 1, 0);
  for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<TRQ_WCHAR>(data[i] | (data[i + 1] << 8));
  long value = 0;
  TRQTimeParseString(text.data(), &value);
  return 0;
}
