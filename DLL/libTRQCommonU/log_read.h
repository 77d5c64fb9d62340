// The log reader's internals: the file list of a cursor (LogReadFiles.cpp),
// the mapped file with its line index (LogReadMapping.cpp), and the cursor
// with the exported calls (LogRead.cpp); the three files are one unit,
// LogRead, in the error records. Exported through TRQCommon.h are only the
// TRQOpenLog... / TRQSeekLog / TRQGetLog / TRQCloseLog calls; this header
// is for the unit itself and its tests.
#ifndef TRQ_LOG_READ_H_
#define TRQ_LOG_READ_H_

#include <stddef.h>
#include <stdint.h>

#include "TRQCommon.h"

namespace trq {
namespace reader {

using Char = TRQ_WCHAR;

// One log file of a cursor's file list.
struct LogFileInfo {
  Char name[260];      // the file's name without the directory, terminated
  int32_t time;        // file time: the name's date at 00:00 UTC less 12 hours; 0 when not taken
  int32_t generation;  // the name's generation; 0 when not taken
};

constexpr size_t kNoFile = static_cast<size_t>(-1);

// The capacity of a cursor's logDir, and of a search pattern made from it.
constexpr size_t kDirCapacity = 260;

// Both separators are taken in a directory, as on Windows.
inline bool IsSeparator(Char c) { return c == '\\' || c == '/'; }

// The ordered file list that a cursor's fileList points to.
struct FileList {
  LogFileInfo* items;
  size_t count;
  size_t capacity;
  // Index of the cursor's current file, or kNoFile. The file moves go on
  // from here, so that files with the same time and generation are each
  // visited once instead of being found again by those two values.
  size_t current;
  // The records of the current file, as its last mapping found them, are
  // in time order by their stamps' text alone (see StampOrder in
  // LogReadMapping.cpp), so that a time seek may search them by halves.
  bool current_in_stamp_order;
  const TRQLogPointer* owner;  // the cursor that holds the list
  FileList* next_live;         // the chain of all lists not yet destroyed
};

// Selection modes of SearchFile.
enum SearchMode : int {
  kSearchNext = 1,
  kSearchPrevious = 2,
  kSearchFirst = 3,
  kSearchLast = 4,
  kSearchAtOrBefore = 5,
  kSearchWindowAfter = 6,
};

// What SearchFile chose.
struct ChosenFile {
  Char path[520];      // logDir and the file's name
  int32_t time;        // the file's time
  int32_t generation;  // the file's generation
  size_t index;        // its place in the list
};

inline FileList* ListOf(const TRQLogPointer* cursor) { return static_cast<FileList*>(cursor->fileList); }

FileList* CreateFileList(const TRQLogPointer* owner);
void DestroyFileList(FileList* list);
// Whether `list` is a file list not yet destroyed (see LogReadFiles.cpp):
// a cursor's fileList is the caller's memory and may hold anything.
bool IsLive(const void* list);

// Reads the generation and file time of `fileName` of log `logName`.
int32_t ParseLogFileName(const Char* logName, const Char* fileName, int32_t* generation);
// 1 when a is greater, -1 when less, 0 when equal in the list order.
int CompareLogFileInfo(const LogFileInfo& a, const LogFileInfo& b);
// Empties `list` and fills it with the files of `logName` in `directory`
// (which ends in a separator), in list order.
unsigned int SearchFirstFile(const Char* directory, const Char* logName, FileList* list);
// Chooses a file of the cursor's list (built at the first call) by `mode`;
// `time` is read by modes 5 and 6.
unsigned int SearchFile(TRQLogPointer* cursor, int mode, int32_t time, ChosenFile* chosen);

// Maps the file at `path` into the cursor and indexes its records.
unsigned int MapLogFile(TRQLogPointer* cursor, const Char* path);
// MapLogFile, telling whether the records are in time order (false for a
// file without records and for a failure).
unsigned int MapLogFileInOrder(TRQLogPointer* cursor, const Char* path, bool* in_stamp_order);
// Record n of the current file, zero-terminated in the view; the position
// tests are made on curLine. `length` may be null.
unsigned int GetLine(const TRQLogPointer* cursor, int n, const char** text, size_t* length);
// Releases the current file's view and index.
void UnmapLogFile(TRQLogPointer* cursor);

}  // namespace reader
}  // namespace trq

#endif  // TRQ_LOG_READ_H_
