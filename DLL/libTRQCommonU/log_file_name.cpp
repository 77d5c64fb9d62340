/*
 * Turns log file names into a generation, a date and a comparable time, ranks files by them and
 * builds new names. Both readers end in the same wide-character scan. Ranking and picking the next
 * generation share one key, so a generation picked here sorts after its predecessor.
 */
#include "log_file_name.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wscan.h"
#include "wtext.h"

namespace trq {
namespace {

constexpr uint32_t kFileTimeOffset = 43200;  // a file's time is 12 hours before its date
// The longest name part that a file name can hold (names end at 255 bytes).
constexpr size_t kTailCapacity = 256;

}  // namespace

LogFileName ReadLogFileName(const Char* logName, const Char* fileName) {
  LogFileName name = {false, 0, 0, 0};
  size_t skip = TextLength(logName);
  // A file name shorter than the log name is not taken.
  if (TextLengthBounded(fileName, skip) < skip) return name;
  int generation = 0, year = 0, month = 0, day = 0;
  // For log ALM, ALM12-20180405.log is scanned from "12-" onwards, giving 12, 2018, 4 and 5.
  if (Scan(fileName + skip, TRQ_TEXT("%d-%04d%02d%02d"), &generation, &year, &month, &day) != 4) return name;
  struct tm date;
  memset(&date, 0, sizeof date);
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  long value = 0;
  // Out-of-range days and months roll over here but not in the date: 20180230 gets the time of 2
  // March.
  TRQTimeMkGMTTime(&date, &value);
  name.taken = true;
  name.generation = generation;
  name.date = static_cast<int32_t>(static_cast<uint32_t>(year) * 10000u + static_cast<uint32_t>(month) * 100u +
                                   static_cast<uint32_t>(day));
  // Time values wrap at 32 bits, as TRQTimeMkGMTTime's own do.
  name.time = static_cast<int32_t>(static_cast<uint32_t>(value) - kFileTimeOffset);
  return name;
}

LogFileName ReadLogFileNameTail(const char* tail, size_t length) {
  Char wide[kTailCapacity];
  if (length >= kTailCapacity) length = kTailCapacity - 1;
  // Without the unsigned step, a signed char 0xE9 would widen to 0xFFE9.
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<Char>(static_cast<unsigned char>(tail[i]));
  wide[length] = 0;
  static const Char kNoLogName[] = {0};
  return ReadLogFileName(kNoLogName, wide);
}

int CompareLogFiles(int32_t generation_a, int32_t time_a, int32_t generation_b, int32_t time_b) {
  // Generations 0 and 10000 share a key, so only their times separate them.
  uint32_t key_a = LogFileGenerationKey(generation_a), key_b = LogFileGenerationKey(generation_b);
  if (key_a != key_b) return key_a > key_b ? 1 : -1;
  if (time_a != time_b) return time_a > time_b ? 1 : -1;
  return 0;
}

bool GenerationAfter(int32_t generation, int32_t* next) {
  uint32_t key = LogFileGenerationKey(generation);
  // Negative generations stop here too, their keys starting at 0x80000000. After 0 comes 10001,
  // since 10000 would tie.
  if (key >= 0x7FFFFFFFu) return false;
  *next = static_cast<int32_t>(key + 1);
  return true;
}

size_t FormatLogFileNameTail(int32_t generation, uint32_t date, char* out, size_t capacity) {
  // snprintf returns the untruncated length, so a smaller buffer would make the result exceed the
  // text written.
  int length = snprintf(out, capacity, "%d-%08u.log", static_cast<int>(generation), static_cast<unsigned>(date));
  return length < 0 ? 0 : static_cast<size_t>(length);
}

}  // namespace trq
