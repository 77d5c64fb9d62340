// The log reader's file set: the files of a log, found in its directory and
// ordered by their names (log_file_name.h), the list a cursor holds of them,
// and the choice of a file by a file move or a time. Part of the LogRead
// unit (log_read.h); its failures are recorded as LogRead's.
#include <stdint.h>
#include <string.h>

#include <mutex>

#include "TRQCommon.h"
#include "failure.h"
#include "log_file_name.h"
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
constexpr unsigned int kLineSearchBadMode = 1002;
constexpr unsigned int kLineSearchNoFile = 1009;
constexpr unsigned int kLineSearchFirstNone = 1181;

constexpr size_t kListGrowth = 16;        // file list elements added at a time
constexpr int64_t kWindowAfter = 172800;  // 48 hours

// ---- Live file lists ----------------------------------------------------------
// Every list not yet destroyed is on one chain. A cursor's pointers are the
// caller's memory: an open on a cursor that still says it is open, or a
// second close of a copy of a cursor, finds there whatever was left. What a
// cursor holds is released only when its list is on this chain, so that
// nothing is freed twice and no stray pointer is followed.

std::mutex g_live_mutex;
FileList* g_live = nullptr;

void AddLive(FileList* list) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  list->next_live = g_live;
  g_live = list;
}

void RemoveLive(FileList* list) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  for (FileList** link = &g_live; *link != nullptr; link = &(*link)->next_live) {
    if (*link == list) {
      *link = list->next_live;
      return;
    }
  }
}

// Grows the list by kListGrowth elements; false when the heap refuses.
bool GrowList(FileList* list) {
  size_t capacity = list->capacity + kListGrowth;
  void* items = list->items == nullptr ? os::HeapAllocZeroed(capacity * sizeof(LogFileInfo))
                                       : os::HeapResize(list->items, capacity * sizeof(LogFileInfo));
  if (items == nullptr) return false;
  list->items = static_cast<LogFileInfo*>(items);
  list->capacity = capacity;
  return true;
}

}  // namespace

bool IsLive(const void* list) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  for (FileList* live = g_live; live != nullptr; live = live->next_live) {
    if (live == list) return true;
  }
  return false;
}

FileList* CreateFileList(const TRQLogPointer* owner) {
  auto* list = static_cast<FileList*>(os::HeapAllocZeroed(sizeof(FileList)));
  if (list == nullptr) return nullptr;
  list->current = kNoFile;
  list->current_in_stamp_order = false;
  list->owner = owner;
  AddLive(list);
  return list;
}

void DestroyFileList(FileList* list) {
  if (list == nullptr) return;
  RemoveLive(list);
  os::HeapFree(list->items);
  os::HeapFree(list);
}

int32_t ParseLogFileName(const Char* logName, const Char* fileName, int32_t* generation) {
  LogFileName name = ReadLogFileName(logName, fileName);
  *generation = name.generation;
  return name.time;
}

int CompareLogFileInfo(const LogFileInfo& a, const LogFileInfo& b) {
  return CompareLogFiles(a.generation, a.time, b.generation, b.time);
}

unsigned int SearchFirstFile(const Char* directory, const Char* logName, FileList* list) {
  static const Char kOperation[] = TRQ_TEXT("SearchFirstFile");
  list->count = 0;
  list->current = kNoFile;

  // A pattern that does not fit its buffer names no file that the platform
  // could find (Windows paths end at 259 characters): nothing is found.
  static const Char kSuffix[] = TRQ_TEXT("*.log");
  size_t dirLength = TextLength(directory);
  size_t nameLength = TextLength(logName);
  bool needsSeparator = dirLength == 0 || !IsSeparator(directory[dirLength - 1]);
  if (dirLength + (needsSeparator ? 1 : 0) + nameLength + TextLength(kSuffix) >= kDirCapacity) {
    Fail(kUnit, kLineSearchFirstNone, TRQ_ERR_NOT_FOUND, kOperation);
    return TRQ_ERR_NOT_FOUND;
  }
  Char pattern[kDirCapacity];
  CopyTerminated(pattern, directory, kDirCapacity);
  TRQCatDir(pattern, logName, kDirCapacity);
  size_t length = TextLength(pattern);
  CopyTerminated(pattern + length, kSuffix, kDirCapacity - length);

  os::FindEntry entry;
  os::FindState* find = os::FindFirst(pattern, &entry);
  // Closed however the listing ends: an allocation failure below passes on.
  struct FindCloser {
    os::FindState* find;
    ~FindCloser() { os::FindClose(find); }
  } closer{find};
  bool ok = true;
  for (bool more = find != nullptr; more && ok; more = os::FindNext(find, &entry)) {
    if (entry.is_directory) continue;
    if (list->count == list->capacity && !GrowList(list)) {
      ok = false;
      break;
    }
    LogFileInfo info;
    CopyTerminated(info.name, entry.name, sizeof info.name / sizeof info.name[0]);
    info.time = ParseLogFileName(logName, info.name, &info.generation);
    // Before the first element that is not less: among equals the one
    // found later stands first.
    size_t at = 0;
    while (at < list->count && CompareLogFileInfo(list->items[at], info) < 0) ++at;
    memmove(&list->items[at + 1], &list->items[at], (list->count - at) * sizeof(LogFileInfo));
    list->items[at] = info;
    ++list->count;
  }
  if (!ok) {
    list->count = 0;
    Fail(kUnit, kLineSearchFirstNone, TRQ_ERR_NO_MEMORY, kOperation);
    return TRQ_ERR_NO_MEMORY;
  }
  if (list->count == 0) {
    Fail(kUnit, kLineSearchFirstNone, TRQ_ERR_NOT_FOUND, kOperation);
    return TRQ_ERR_NOT_FOUND;
  }
  return 0;
}

namespace {

bool IsCurrent(const TRQLogPointer* cursor, const LogFileInfo& info) {
  return info.time == cursor->fileTime && info.generation == cursor->fileGen;
}

// The element that `mode` chooses, or kNoFile.
size_t Choose(const TRQLogPointer* cursor, const FileList& list, int mode, int32_t time) {
  size_t n = list.count;
  // The moves go on from the element they last made current. Only when
  // that element no longer names the cursor's current file is the file
  // looked up by its time and generation; among several files with the same
  // two values that lookup would find the same one again and again.
  bool known = list.current < n && IsCurrent(cursor, list.items[list.current]);
  switch (mode) {
    case kSearchNext:
      if (known) return list.current + 1 < n ? list.current + 1 : kNoFile;
      for (size_t i = 0; i + 1 < n; ++i) {
        if (IsCurrent(cursor, list.items[i])) return i + 1;
      }
      return kNoFile;
    case kSearchPrevious:
      if (known) return list.current > 0 ? list.current - 1 : kNoFile;
      for (size_t i = n; i-- > 1;) {
        if (IsCurrent(cursor, list.items[i])) return i - 1;
      }
      return kNoFile;
    case kSearchFirst: return 0;
    case kSearchLast: return n - 1;
    case kSearchAtOrBefore:
      for (size_t i = n; i-- > 0;) {
        if (list.items[i].time <= time) return i;
      }
      return kNoFile;
    case kSearchWindowAfter:
      for (size_t i = 0; i < n; ++i) {
        // In 64 bits: a file time near the end of the range must not wrap.
        if (static_cast<int64_t>(list.items[i].time) + kWindowAfter >= time) return i;
      }
      return kNoFile;
    default: return kNoFile;
  }
}

}  // namespace

unsigned int SearchFile(TRQLogPointer* cursor, int mode, int32_t time, ChosenFile* chosen) {
  chosen->path[0] = 0;
  chosen->index = kNoFile;
  FileList* list = ListOf(cursor);
  if (list == nullptr) {
    list = CreateFileList(cursor);
    if (list == nullptr) {
      Fail(kUnit, kLineSearchFirstNone, TRQ_ERR_NO_MEMORY, TRQ_TEXT("SearchFirstFile"));
      return TRQ_ERR_NO_MEMORY;
    }
    unsigned int result;
    try {
      result = SearchFirstFile(cursor->logDir, cursor->logName, list);
    } catch (...) {
      DestroyFileList(list);  // an allocation failure on its way to the guard
      throw;
    }
    if (result != 0) {
      DestroyFileList(list);
      return result;
    }
    cursor->fileList = list;
  }
  if (mode < kSearchNext || mode > kSearchWindowAfter) {
    Fail(kUnit, kLineSearchBadMode, TRQ_ERR_INVALID_ARG, TRQ_TEXT("SearchFile"));
    return TRQ_ERR_INVALID_ARG;
  }
  size_t at = Choose(cursor, *list, mode, time);
  if (at == kNoFile) {
    Fail(kUnit, kLineSearchNoFile, TRQ_ERR_NOT_FOUND, TRQ_TEXT("SearchNextFile"));
    return TRQ_ERR_NOT_FOUND;
  }
  const LogFileInfo& info = list->items[at];
  const size_t capacity = sizeof chosen->path / sizeof chosen->path[0];
  size_t length = CopyTerminated(chosen->path, cursor->logDir, kDirCapacity);
  CopyTerminated(chosen->path + length, info.name, capacity - length);
  chosen->time = info.time;
  chosen->generation = info.generation;
  chosen->index = at;
  return 0;
}

}  // namespace reader
}  // namespace trq
