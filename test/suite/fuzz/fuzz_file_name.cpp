// The log file-name parser: the first byte gives the log name's length, the
// rest of the bytes (one a character) the log name and the file name.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "log_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % 40;
  std::vector<TRQ_WCHAR> name, file;
  for (size_t i = 1; i < size; ++i) (i - 1 < split ? name : file).push_back(static_cast<TRQ_WCHAR>(data[i]));
  name.push_back(0);
  file.push_back(0);
  int32_t generation = 0;
  trq::reader::ParseLogFileName(name.data(), file.data(), &generation);
  return 0;
}
