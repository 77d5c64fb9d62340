// The reader over a file of arbitrary bytes: the file is mapped by an open,
// walked to its end and back, and sought by time, as a cursor's user does.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TRQCommon.h"

namespace {

std::string Directory() {
  // The static is set up once per process, so all inputs share one directory. The slash at the end
  // lets the file name be appended directly.
  static std::string dir = [] {
    char pattern[] = "/tmp/trq-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    return std::string(made) + "/";
  }();
  return dir;
}

std::basic_string<TRQ_WCHAR> Wide(const std::string& s) { return std::basic_string<TRQ_WCHAR>(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Directory() + "ALM1-20180405.log";
  // Mode "wb" empties the file, so nothing of a longer earlier input remains.
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  TRQLogPointer cursor;
  memset(&cursor, 0, sizeof cursor);
  if (TRQOpenLogDirect2(TRQ_TEXT(""), TRQ_TEXT("ALM"), Wide(Directory()).c_str(), &cursor) != 0) {
    // An open can report an error and still leave the cursor open, which then has to be closed.
    if (cursor.isOpen == 1) TRQCloseLog(&cursor);
    return 0;
  }
  std::vector<TRQ_WCHAR> buffer(256);
  int records = 0;
  do {
    // Set again for each record because the call writes to it. A record too long for the buffer
    // does not end the walk.
    unsigned int length = static_cast<unsigned int>(buffer.size());
    TRQGetLog(&cursor, buffer.data(), &length);
    ++records;
  } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == 0 && records < 100000);
  // The count bounds the way back: after 3 records, at most 13 steps are taken.
  while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, &cursor) == 0 && --records > -10) {
  }
  TRQSeekLog(TRQ_SEEK_TIME_BEFORE, 1522891484, 0, &cursor);
  TRQSeekLog(TRQ_SEEK_TIME_AFTER, 1522891484, 0, &cursor);
  TRQSeekLog(TRQ_SEEK_LAST, 0, 0, &cursor);
  TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -3, &cursor);
  TRQCloseLog(&cursor);
  return 0;
}
