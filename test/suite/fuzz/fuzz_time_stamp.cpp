// The time-stamp parser on arbitrary text, beside its plain reference
// form (the general scanner over the three formats in turn): the bytes taken
// two at a time as UTF-16 units, terminated. Any difference in the result
// or the value stored is a fault.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "../../time_stamp_reference.h"
#include "TRQCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TRQ_WCHAR> text(size / 2 + 1, 0);
  for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<TRQ_WCHAR>(data[i] | (data[i + 1] << 8));
  long value = 0;
  const unsigned code = TRQTimeParseString(text.data(), &value);
  const trq_reference::Result reference = trq_reference::ReferenceParse(text.data());
  if (code != reference.code || value != reference.value) abort();
  return 0;
}
