// Log file names: <log><generation>-<yyyymmdd>.log, for example
// ALM12-20180405.log. The reader lists a log's files by these names and
// orders them; the log service names the files it writes so that the reader
// finds them in the order they were written. Both read, write and order the
// names here.
#ifndef TRQ_LOG_FILE_NAME_H_
#define TRQ_LOG_FILE_NAME_H_

#include <stddef.h>
#include <stdint.h>

#include "TRQCommon.h"

namespace trq {

using Char = TRQ_WCHAR;

// What a file name says about the file.
struct LogFileName {
  bool taken;          // the name was read; when not, every other field is 0
  int32_t generation;  // as read, sign included
  int32_t date;        // year * 10000 + month * 100 + day, as read (not range-tested)
  int32_t time;        // file time: the date at 00:00 UTC less 12 hours, wrapped to 32 bits
};

// Reads `fileName` as a file of log `logName`: as many characters as the log
// name has are skipped unread, and the rest is scanned as
// "%d-%04d%02d%02d". The name is taken when all four numbers are read;
// whatever follows the day is not looked at.
LogFileName ReadLogFileName(const Char* logName, const Char* fileName);
// The same for the `length` bytes of a name that follow the log name. The
// scan looks only at ASCII characters (digits, signs, white space and the
// hyphen), so bytes of other characters stop it where their UTF-16 form
// would.
LogFileName ReadLogFileNameTail(const char* tail, size_t length);

// The order of a log's files: the generation first, read as an unsigned
// number with 0 counted as 10000 (so 1 to 9999, then 0, then higher
// generations, and negative ones last), then the file time. 1 when a comes
// after b, -1 when before, 0 when neither.
// The generation's place in that order. Inline, so that test oracles that
// link no library code order files by the same rule.
inline uint32_t LogFileGenerationKey(int32_t generation) {
  constexpr uint32_t kZeroGenerationKey = 10000;
  return generation == 0 ? kZeroGenerationKey : static_cast<uint32_t>(generation);
}
int CompareLogFiles(int32_t generation_a, int32_t time_a, int32_t generation_b, int32_t time_b);

// The lowest positive generation whose files come after those of
// `generation` (which is not negative) in that order. False when there is
// none (after 2147483647).
bool GenerationAfter(int32_t generation, int32_t* next);

// Capacity that every name part of FormatLogFileNameTail fits in.
constexpr size_t kLogFileNameTailCapacity = 32;
// Writes the part of a file name that follows the log name, terminated
// ("12-20180405.log" for generation 12 on 20180405). Returns its length.
// Requires `capacity` >= kLogFileNameTailCapacity.
size_t FormatLogFileNameTail(int32_t generation, uint32_t date, char* out, size_t capacity);

}  // namespace trq

#endif  // TRQ_LOG_FILE_NAME_H_
