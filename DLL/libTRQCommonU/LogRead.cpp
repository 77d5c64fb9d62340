// The log reader: a log's file set, the mapped file and its line index, and
// the cursor.
//
// A log is the ordered sequence of its files (the file list). The cursor
// holds one of them mapped as a private copy-on-write view, cut in place
// into zero-terminated lines, with an index of the lines that are records,
// and walks the records of all files as one sequence.
//
// This file holds the cursor and the exported calls; the file set is in
// LogReadFiles.cpp and the mapped file in LogReadMapping.cpp (log_read.h
// joins them).
#include <stdint.h>
#include <string.h>

#include "TRQCommon.h"
#include "failure.h"
#include "log_read.h"
#include "os/os.h"
#include "wtext.h"

namespace trq {
namespace {
constexpr const Char* kUnit = unit::kLogRead;
}  // namespace

namespace reader {
namespace {

// Failure points. The numbers are part of the interface: callers and their
// support staff read them in error records.
constexpr unsigned int kLineOpenLogFailed = 67;
constexpr unsigned int kLineOpenArgMissing = 128;
constexpr unsigned int kLineOpenNamesTooLong = 135;
constexpr unsigned int kLineCloseNoCursor = 192;
constexpr unsigned int kLineCloseNotOpen = 199;
constexpr unsigned int kLineGetArgMissing = 313;
constexpr unsigned int kLineGetNotOpen = 320;
constexpr unsigned int kLineGetBufferShort = 392;
constexpr unsigned int kLineSeekNoCursor = 423;
constexpr unsigned int kLineSeekNotOpen = 430;
constexpr unsigned int kLineSeekBadMode = 468;
constexpr unsigned int kLineSeekEndOfLog = 712;
constexpr unsigned int kLineSeekBeginOfLog = 735;

constexpr size_t kLogNameCapacity = 32;    // logName
constexpr size_t kNamesLimit = 64;         // product key and log name together
constexpr size_t kTimeFieldCapacity = 32;  // a record's time field, terminator included

// ============================================================================
// The cursor
// ============================================================================

// The time value of a record: its text before the first comma read as a
// time stamp; -1 when that does not parse or the record has no comma.
int32_t RecordTime(const char* record, size_t length) {
  const char* comma = static_cast<const char*>(memchr(record, ',', length));
  if (comma == nullptr) return -1;
  Char field[kTimeFieldCapacity] = {};
  // A field too long for the buffer is cut to whole characters.
  os::AnsiToWide(record, static_cast<size_t>(comma - record), field, kTimeFieldCapacity - 1);
  long value = -1;
  if (TRQTimeParseString(field, &value) != 0) return -1;
  return static_cast<int32_t>(value);
}

// Makes the chosen file the cursor's current file: releases the previous
// one, maps this one and takes its time and generation. A mapping that
// fails leaves a current file without records.
unsigned int Enter(TRQLogPointer* cursor, const ChosenFile& chosen, bool storeOnFailure) {
  FileList* list = ListOf(cursor);
  list->current_in_stamp_order = false;
  bool in_stamp_order = false;
  unsigned int result = MapLogFileInOrder(cursor, chosen.path, &in_stamp_order);
  list->current_in_stamp_order = in_stamp_order;
  if (result != 0 && !storeOnFailure) return result;
  cursor->fileTime = chosen.time;
  cursor->fileGen = chosen.generation;
  list->current = chosen.index;
  return result;
}

unsigned int SeekPrevFile(TRQLogPointer* cursor);

// Each pass makes the next element of the list current, so the walk ends
// at the end of the list.
unsigned int SeekNextFile(TRQLogPointer* cursor) {
  for (;;) {
    ChosenFile chosen;
    unsigned int result = SearchFile(cursor, kSearchNext, 0, &chosen);
    if (result != 0) {
      cursor->curLine = cursor->lineCount + 1;
      return result;
    }
    Enter(cursor, chosen, true);
    cursor->curLine = 1;
    if (cursor->lineCount > 0) return 0;
  }
}

unsigned int SeekPrevFile(TRQLogPointer* cursor) {
  for (;;) {
    ChosenFile chosen;
    unsigned int result = SearchFile(cursor, kSearchPrevious, 0, &chosen);
    if (result != 0) {
      cursor->curLine = 0;
      return result;
    }
    Enter(cursor, chosen, true);
    cursor->curLine = cursor->lineCount;
    if (cursor->lineCount > 0) return 0;
  }
}

unsigned int SeekFirstFile(TRQLogPointer* cursor) {
  ChosenFile chosen;
  unsigned int result = SearchFile(cursor, kSearchFirst, 0, &chosen);
  if (result != 0) {
    cursor->lineCount = 0;
    cursor->fileGen = -1;
    return result;
  }
  result = Enter(cursor, chosen, false);
  if (result != 0) return result;
  cursor->curLine = 1;
  return cursor->lineCount > 0 ? 0 : SeekNextFile(cursor);
}

unsigned int SeekLastFile(TRQLogPointer* cursor) {
  ChosenFile chosen;
  unsigned int result = SearchFile(cursor, kSearchLast, 0, &chosen);
  if (result != 0) {
    cursor->curLine = cursor->lineCount + 1;
    return result;
  }
  Enter(cursor, chosen, true);
  cursor->curLine = cursor->lineCount;
  return cursor->lineCount > 0 ? 0 : SeekPrevFile(cursor);
}

// The move by n records. In 64 bits, so that no count wraps.
unsigned int SeekLogCurrent(int64_t n, TRQLogPointer* cursor) {
  if (cursor->view == nullptr) {
    unsigned int result;
    if (cursor->curLine == 0) {
      result = SeekFirstFile(cursor);
      n -= 1;
    } else {
      result = SeekLastFile(cursor);
      n += 1;
    }
    if (result != 0) return result;
  }
  if (n > 0) {
    for (;;) {
      if (cursor->curLine + n <= cursor->lineCount) {
        cursor->curLine = static_cast<int>(cursor->curLine + n);
        return 0;
      }
      n -= cursor->lineCount - cursor->curLine + 1;
      cursor->curLine = cursor->lineCount + 1;
      if (SeekNextFile(cursor) != 0) {
        Fail(kUnit, kLineSeekEndOfLog, TRQ_ERR_END_OF_LOG, TRQ_TEXT("SeekLogCurrent"));
        return TRQ_ERR_END_OF_LOG;
      }
      if (n == 0) return 0;
    }
  }
  if (n < 0) {
    for (;;) {
      n += cursor->curLine;
      if (n >= 1) {
        cursor->curLine = static_cast<int>(n);
        return 0;
      }
      cursor->curLine = 0;
      if (SeekPrevFile(cursor) != 0) {
        Fail(kUnit, kLineSeekBeginOfLog, TRQ_ERR_BEGIN_OF_LOG, TRQ_TEXT("SeekLogCurrent"));
        return TRQ_ERR_BEGIN_OF_LOG;
      }
      if (n == 0) return 0;
    }
  }
  return 0;
}

// Maps the file that `mode` chooses for time t as the start of a time seek.
unsigned int EnterForTime(TRQLogPointer* cursor, int mode, int32_t t) {
  ChosenFile chosen;
  unsigned int result = SearchFile(cursor, mode, t, &chosen);
  if (result != 0) return result;
  Enter(cursor, chosen, true);
  cursor->curLine = 1;
  return 0;
}

// The record time of record n of the current file; -1 when it cannot be
// fetched, which is at or before every time, as for a stamp that does not
// parse.
int32_t RecordTimeAt(const TRQLogPointer* cursor, int n) {
  const char* text;
  size_t length;
  return GetLine(cursor, n, &text, &length) == 0 ? RecordTime(text, length) : -1;
}

// Whether the record times of the current file may be searched by halves:
// its records are in stamp order (StampOrder) and the code page reads the
// stamps' bytes as themselves (the order was told from the bytes; a code
// page such as UTF-7 or an EBCDIC one would read other characters).
bool SearchableByHalves(const TRQLogPointer* cursor) {
  if (!ListOf(cursor)->current_in_stamp_order) return false;
  static const char kProbe[] = "2018/04/05 10:24:44.123 +09:00 -03:30,";
  const size_t length = sizeof kProbe - 1;
  Char wide[sizeof kProbe] = {};
  if (os::AnsiToWide(kProbe, length, wide, length) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (wide[i] != static_cast<Char>(static_cast<unsigned char>(kProbe[i]))) return false;
  }
  return true;
}

// For a current file whose record times are in order (SearchableByHalves):
// the number of its records, counted from its first, whose record time is
// at or before t (`inclusive`) or before t. Searched by halves, so only the
// records that the search touches are parsed.
int CountBefore(const TRQLogPointer* cursor, int32_t t, bool inclusive) {
  int low = 0, high = cursor->lineCount;  // the answer lies in [low, high]
  while (low < high) {
    const int middle = low + (high - low) / 2;  // record middle + 1
    const int32_t time = RecordTimeAt(cursor, middle + 1);
    if (inclusive ? time <= t : time < t) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

unsigned int SeekTimeBackward(int32_t t, TRQLogPointer* cursor) {
  unsigned int result = EnterForTime(cursor, kSearchAtOrBefore, t);
  if (result != 0) return result;
  if (cursor->lineCount == 0 && (result = SeekPrevFile(cursor)) != 0) return result;
  for (;;) {
    if (SearchableByHalves(cursor)) {
      // The last record at or before t.
      const int n = CountBefore(cursor, t, true);
      if (n >= 1) {
        cursor->curLine = n;
        return 0;
      }
    } else {
      for (int n = cursor->lineCount; n >= 1; --n) {
        const char* text;
        size_t length;
        if (GetLine(cursor, n, &text, &length) == 0 && RecordTime(text, length) <= t) {
          cursor->curLine = n;
          return 0;
        }
      }
    }
    if ((result = SeekPrevFile(cursor)) != 0) return result;
  }
}

unsigned int SeekTimeForward(int32_t t, TRQLogPointer* cursor) {
  unsigned int result = EnterForTime(cursor, kSearchWindowAfter, t);
  if (result != 0) return result;
  if (cursor->lineCount == 0 && (result = SeekNextFile(cursor)) != 0) return result;
  for (;;) {
    if (SearchableByHalves(cursor)) {
      // The first record at or after t: the one after those before t.
      const int n = CountBefore(cursor, t, false) + 1;
      if (n <= cursor->lineCount) {
        cursor->curLine = n;
        return 0;
      }
    } else {
      for (int n = 1; n <= cursor->lineCount; ++n) {
        const char* text;
        size_t length;
        if (GetLine(cursor, n, &text, &length) == 0 && RecordTime(text, length) >= t) {
          cursor->curLine = n;
          return 0;
        }
      }
    }
    if ((result = SeekNextFile(cursor)) != 0) return result;
  }
}

// Releases what an open cursor holds, when its list is one of ours (see
// IsLive), and clears its pointers.
void ReleaseHeld(TRQLogPointer* cursor) {
  if (cursor->fileList != nullptr && IsLive(cursor->fileList)) {
    UnmapLogFile(cursor);
    DestroyFileList(ListOf(cursor));
  }
  cursor->fileList = nullptr;
  cursor->view = nullptr;
  cursor->lineIndex = nullptr;
  cursor->lineCount = 0;
  cursor->curLine = 0;
}

unsigned int GetLogInternal(const TRQLogPointer* cursor, Char* destination, unsigned int* length) {
  static const Char kOperation[] = TRQ_TEXT("TRQGetLogInternal");
  if (cursor == nullptr || destination == nullptr || length == nullptr) {
    Fail(kUnit, kLineGetArgMissing, TRQ_ERR_INVALID_ARG, kOperation);
    return TRQ_ERR_INVALID_ARG;
  }
  if (cursor->isOpen != 1) {
    Fail(kUnit, kLineGetNotOpen, TRQ_ERR_LOG_FILE, kOperation);
    return TRQ_ERR_LOG_FILE;
  }
  const size_t capacity = *length;
  const char* record;
  size_t bytes;
  unsigned int result = GetLine(cursor, cursor->curLine, &record, &bytes);
  if (result != 0) {
    if (capacity > 0) destination[0] = 0;
    *length = 0;
    return result;
  }
  // The time field is the text before the first comma. A record without a
  // comma, or whose text before it is longer than the field's buffer (no
  // time stamp is), has no time field: the whole record is delivered as the
  // rest, so that nothing of it is lost or cut.
  const char* comma = static_cast<const char*>(memchr(record, ',', bytes));
  size_t timeBytes = comma == nullptr ? 0 : static_cast<size_t>(comma - record);
  if (timeBytes > kTimeFieldCapacity - 1) timeBytes = 0;
  const char* rest = record + timeBytes;
  const size_t restBytes = bytes - timeBytes;

  Char field[kTimeFieldCapacity] = {};
  const size_t s = os::AnsiToWide(record, timeBytes, field, kTimeFieldCapacity - 1);
  CopyPadded(destination, field, capacity);
  const size_t total = s + restBytes;
  *length = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(total);
  if (capacity <= s) {
    Fail(kUnit, kLineGetBufferShort, TRQ_ERR_BUFFER_SHORT, kOperation);
    return TRQ_ERR_BUFFER_SHORT;
  }
  const size_t room = capacity - s;
  os::AnsiToWide(rest, restBytes, destination + s, room);
  // The test counts the rest in bytes: a capacity of the length reported
  // plus one always succeeds.
  if (room <= restBytes) {
    Fail(kUnit, kLineGetBufferShort, TRQ_ERR_BUFFER_SHORT, kOperation);
    return TRQ_ERR_BUFFER_SHORT;
  }
  destination[total] = 0;
  return 0;
}

}  // namespace
}  // namespace reader
}  // namespace trq

using trq::Fail;
using trq::kUnit;

// ============================================================================
// Exported functions
// ============================================================================

extern "C" {

TRQ_API unsigned int TRQOpenLogDirect2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName,
                                       const TRQ_WCHAR* logDirectory, TRQLogPointer* cursor) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQOpenLogDirect2"), [&]() -> unsigned int {
    using namespace trq::reader;
    static const TRQ_WCHAR kOperation[] = TRQ_TEXT("TRQOpenLogDirect2");
    // A null log name or directory is refused like a null cursor: the open
    // needs all three. A null product key, which serves only for the length
    // test, counts as empty.
    if (cursor == nullptr || logName == nullptr || logDirectory == nullptr) {
      Fail(kUnit, kLineOpenArgMissing, TRQ_ERR_INVALID_ARG, kOperation);
      return TRQ_ERR_INVALID_ARG;
    }
    size_t productLength = trq::TextLengthBounded(productKey, kNamesLimit);
    size_t nameLength = trq::TextLengthBounded(logName, kNamesLimit);
    size_t dirLength = trq::TextLengthBounded(logDirectory, kDirCapacity);
    bool dirHasSeparator = dirLength > 0 && IsSeparator(logDirectory[dirLength - 1]);
    // Refused with the length test, before the cursor is touched:
    // - names of 64 characters or more together;
    // - an empty log name, or one of 32 characters or more, which logName
    //   cannot hold whole (a cut name would read another log's files);
    // - an empty directory, and one that does not fit logDir with its
    //   separator and terminator (a cut one would name another directory).
    if (productLength + nameLength >= kNamesLimit || nameLength == 0 || nameLength >= kLogNameCapacity ||
        dirLength == 0 || dirLength + (dirHasSeparator ? 0 : 1) >= kDirCapacity) {
      Fail(kUnit, kLineOpenNamesTooLong, TRQ_ERR_INVALID_ARG, kOperation);
      return TRQ_ERR_INVALID_ARG;
    }
    // An open on a cursor that is still open releases what it holds first.
    if (cursor->isOpen == 1) ReleaseHeld(cursor);
    memset(cursor->curFile, 0, sizeof cursor->curFile);
    memset(cursor->logName, 0, sizeof cursor->logName);
    memset(cursor->logDir, 0, sizeof cursor->logDir);
    cursor->curLine = 0;
    cursor->fileTime = 0;
    cursor->lineIndex = nullptr;
    cursor->view = nullptr;
    cursor->fileList = nullptr;
    trq::CopyTerminated(cursor->logName, logName, kLogNameCapacity);
    trq::CopyTerminated(cursor->logDir, logDirectory, kDirCapacity);
    TRQCatDir(cursor->logDir, TRQ_TEXT(""), static_cast<unsigned int>(kDirCapacity));
    cursor->isOpen = 1;
    return SeekFirstFile(cursor);
  });
}

TRQ_API unsigned int TRQOpenLog2(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQOpenLog2"), [&]() -> unsigned int {
    TRQ_WCHAR directory[trq::reader::kDirCapacity] = {};
    unsigned int result =
        TRQGetLogDir(productKey, logName, directory, static_cast<unsigned int>(trq::reader::kDirCapacity));
    if (result != 0) return result;
    return TRQOpenLogDirect2(productKey, logName, directory, cursor);
  });
}

TRQ_API unsigned int TRQOpenLog(const TRQ_WCHAR* productKey, const TRQ_WCHAR* logName, TRQLogPointer* cursor) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQOpenLog"), [&]() -> unsigned int {
    if (TRQOpenLog2(productKey, logName, cursor) == 0) return 0;
    trq::Fail(trq::kUnit, trq::reader::kLineOpenLogFailed, TRQ_ERR_INVALID_ARG, TRQ_TEXT("TRQOpenLog"));
    return TRQ_ERR_INVALID_ARG;
  });
}

TRQ_API unsigned int TRQSeekLog(unsigned int mode, long timeValue, long count, TRQLogPointer* cursor) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQSeekLog"), [&]() -> unsigned int {
    using namespace trq::reader;
    static const TRQ_WCHAR kOperation[] = TRQ_TEXT("TRQSeekLog");
    if (cursor == nullptr) {
      Fail(kUnit, kLineSeekNoCursor, TRQ_ERR_INVALID_ARG, kOperation);
      return TRQ_ERR_INVALID_ARG;
    }
    if (cursor->isOpen != 1) {
      Fail(kUnit, kLineSeekNotOpen, TRQ_ERR_LOG_FILE, kOperation);
      return TRQ_ERR_LOG_FILE;
    }
    // Time values are 32-bit; a wider long is taken modulo 2^32.
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(timeValue)));
    unsigned int result;
    switch (mode) {
      case TRQ_SEEK_FIRST: return SeekFirstFile(cursor);
      case TRQ_SEEK_TIME_BEFORE:
        if (SeekTimeBackward(t, cursor) == 0) return 0;
        if ((result = SeekFirstFile(cursor)) != 0) return result;
        return SeekLogCurrent(-1, cursor);
      case TRQ_SEEK_LAST: return SeekLastFile(cursor);
      case TRQ_SEEK_TIME_AFTER:
        if (SeekTimeForward(t, cursor) == 0) return 0;
        if ((result = SeekLastFile(cursor)) != 0) return result;
        return SeekLogCurrent(1, cursor);
      case TRQ_SEEK_RELATIVE: return SeekLogCurrent(count, cursor);
      default: Fail(kUnit, kLineSeekBadMode, TRQ_ERR_INVALID_ARG, kOperation); return TRQ_ERR_INVALID_ARG;
    }
  });
}

TRQ_API unsigned int TRQGetLog(const TRQLogPointer* cursor, TRQ_WCHAR* destination, unsigned int* length) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQGetLog"),
                    [&]() -> unsigned int { return trq::reader::GetLogInternal(cursor, destination, length); });
}

TRQ_API unsigned int TRQCloseLog(TRQLogPointer* cursor) {
  return trq::Guard(trq::kUnit, TRQ_TEXT("TRQCloseLog"), [&]() -> unsigned int {
    using namespace trq::reader;
    static const TRQ_WCHAR kOperation[] = TRQ_TEXT("TRQCloseLog");
    if (cursor == nullptr) {
      Fail(kUnit, kLineCloseNoCursor, TRQ_ERR_INVALID_ARG, kOperation);
      return TRQ_ERR_INVALID_ARG;
    }
    if (cursor->isOpen != 1) {
      Fail(kUnit, kLineCloseNotOpen, TRQ_ERR_LOG_FILE, kOperation);
      return TRQ_ERR_LOG_FILE;
    }
    ReleaseHeld(cursor);
    cursor->isOpen = 0;
    return 0;
  });
}

}  // extern "C"
