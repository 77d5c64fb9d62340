// The log reader: a log's file set, the mapped file and its line index, and
// the cursor.
//
// A log is the ordered sequence of its files (the file list). The cursor
// holds one of them mapped as a private copy-on-write view, cut in place
// into zero-terminated lines, with an index of the lines that are records,
// and walks the records of all files as one sequence.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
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
constexpr unsigned int kLineSearchBadMode = 1002;
constexpr unsigned int kLineSearchNoFile = 1009;
constexpr unsigned int kLineSearchFirstNone = 1181;
constexpr unsigned int kLineMapOpen = 1261;
constexpr unsigned int kLineMapMapping = 1275;
constexpr unsigned int kLineMapSize = 1282;
constexpr unsigned int kLineMapView = 1291;
constexpr unsigned int kLineMapNoMemory = 1318;
constexpr unsigned int kLineGetLineBefore = 1414;
constexpr unsigned int kLineGetLineAfter = 1420;
constexpr unsigned int kLineGetLineNoView = 1427;

constexpr size_t kDirCapacity = 260;       // logDir and the search pattern
constexpr size_t kCurFileCapacity = 32;    // curFile
constexpr size_t kLogNameCapacity = 32;    // logName
constexpr size_t kNamesLimit = 64;         // product key and log name together
constexpr size_t kTimeFieldCapacity = 32;  // a record's time field, terminator included
constexpr int kIndexGrowth = 1000;         // line index entries: the least step of growth
constexpr size_t kListGrowth = 16;         // file list elements added at a time
constexpr int64_t kWindowAfter = 172800;   // 48 hours

FileList* ListOf(const TRQLogPointer* cursor) { return static_cast<FileList*>(cursor->fileList); }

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

bool IsLive(const void* list) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  for (FileList* live = g_live; live != nullptr; live = live->next_live) {
    if (live == list) return true;
  }
  return false;
}

bool IsSeparator(Char c) { return c == '\\' || c == '/'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// ============================================================================
// The file set
// ============================================================================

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

// ============================================================================
// The mapped file and its line index
// ============================================================================

namespace {

// Whether a file's records are in time order, told from their bytes while
// the file is indexed, so that a time seek can search by halves and still
// land where a record-by-record scan lands. That holds when every record
// begins with a stamp the way the library writes it, in one form or the
// other, directly followed by the comma:
//   "yyyy/mm/dd hh:mm:ss +hh:mm," or "yyyy/mm/dd hh:mm:ss.mmm +hh:mm,"
// with a real calendar date of 1902 to 2037 and a time of day of 00:00:00
// to 23:59:59, all of them with the same zone text, and each one's date
// and time not less, as text, than the one before it. For such stamps the
// text order is the order of the local calendar times, one zone makes that
// the order of the values, and each parses (the years keep every value of
// a two-digit zone inside the 32-bit range). Milliseconds are not compared:
// the value does not read them. Any other record (a stamp without a zone,
// whose value depends on daylight saving; a zone change; a line that does
// not parse) gives up the order, and the seek reads record by record.
class StampOrder {
 public:
  void Add(const char* record, size_t room);
  bool ordered() const { return ordered_; }

 private:
  static constexpr size_t kDateTime = 19;  // "yyyy/mm/dd hh:mm:ss"
  static constexpr size_t kZone = 7;       // " +hh:mm"

  bool ordered_ = true;
  const char* last_ = nullptr;  // the previous record's stamp
  char zone_[kZone] = {};
};

bool IsShape(const char* text, size_t room, const char* shape, size_t length) {
  if (room < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (shape[i] == 'D' ? !IsDigit(text[i]) : text[i] != shape[i]) return false;
  }
  return true;
}

int Digits(const char* p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// A real date and time of day of 1902 to 2037 in "yyyy/mm/dd hh:mm:ss".
bool IsPlainDateTime(const char* p) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2);
  if (year < 1902 || year > 2037 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  return Digits(p + 11, 2) <= 23 && Digits(p + 14, 2) <= 59 && Digits(p + 17, 2) <= 59;
}

// `room`: the bytes from `record` to the end of what is indexed; the line
// ends within them, and no byte beyond them is read. Records of one second
// share their date and time, which are then checked once; every record's
// zone is compared with the first one's, which alone is checked.
void StampOrder::Add(const char* record, size_t room) {
  if (!ordered_) return;
  const int order = last_ != nullptr && room >= kDateTime ? memcmp(last_, record, kDateTime) : 1;
  if (order > 0 && last_ != nullptr) {
    ordered_ = false;  // earlier than the record before it, or too short
    return;
  }
  if (order != 0 && (!IsShape(record, room, "DDDD/DD/DD DD:DD:DD", kDateTime) || !IsPlainDateTime(record))) {
    ordered_ = false;
    return;
  }
  size_t zone_at = kDateTime;
  if (room > kDateTime && record[kDateTime] == '.') {
    if (!IsShape(record + kDateTime, room - kDateTime, ".DDD", 4)) {
      ordered_ = false;
      return;
    }
    zone_at += 4;
  }
  const char* zone = record + zone_at;
  const size_t zone_room = room - zone_at;
  if (zone_room < kZone + 1 || zone[kZone] != ',') {
    ordered_ = false;
    return;
  }
  if (last_ == nullptr) {
    if (!IsShape(zone, zone_room, " +DD:DD", kZone) && !IsShape(zone, zone_room, " -DD:DD", kZone)) {
      ordered_ = false;
      return;
    }
    memcpy(zone_, zone, kZone);
  } else if (memcmp(zone, zone_, kZone) != 0) {
    ordered_ = false;
    return;
  }
  last_ = record;
}

// Opens, maps and indexes one file; the steps of MapLogFile that hold
// handles, which it closes on every path.
class FileMapper {
 public:
  explicit FileMapper(TRQLogPointer* cursor) : cursor_(cursor) {}
  ~FileMapper() {
    os::CloseReadMapping(mapping_);
    os::CloseReadFile(file_);
  }
  FileMapper(const FileMapper&) = delete;
  FileMapper& operator=(const FileMapper&) = delete;

  unsigned int Map(const Char* path);
  // After Map: the records are in time order (see StampOrder).
  bool in_stamp_order() const { return order_.ordered(); }

 private:
  bool AddRecord(char* record);
  bool Index(const os::View& view, size_t end);
  bool Terminate(char* text, size_t length, size_t room);
  bool GrowIndex(size_t bytes);

  TRQLogPointer* cursor_;
  os::ReadFile* file_ = nullptr;
  os::ReadMapping* mapping_ = nullptr;
  char** index_ = nullptr;
  int capacity_ = 0;
  StampOrder order_;
};

bool FileMapper::GrowIndex(size_t bytes) {
  void* block = index_ == nullptr ? os::HeapAllocZeroed(bytes) : os::HeapResize(index_, bytes);
  if (block == nullptr) return false;
  index_ = static_cast<char**>(block);
  return true;
}

// The index's next capacity: 1000 entries more, or half as many again as it
// has, in whole thousands, whichever is more. Small files grow as by fixed
// steps (2500 records: to 1000, 2000 and 3000 entries); a file of millions of
// records is indexed in a few dozen resizes rather than thousands, each of
// which may copy the whole index. 0 when no larger index can be counted.
int NextIndexCapacity(int capacity) {
  int64_t step = std::max<int64_t>(kIndexGrowth, capacity / 2 / kIndexGrowth * kIndexGrowth);
  int64_t next = std::min<int64_t>(static_cast<int64_t>(capacity) + step, INT_MAX);
  if (next <= capacity || static_cast<uint64_t>(next) > SIZE_MAX / sizeof(char*)) return 0;
  return static_cast<int>(next);
}

bool FileMapper::AddRecord(char* record) {
  if (capacity_ <= cursor_->lineCount) {
    int next = NextIndexCapacity(capacity_);
    if (next == 0 || !GrowIndex(static_cast<size_t>(next) * sizeof(char*))) return false;
    capacity_ = next;
  }
  index_[cursor_->lineCount++] = record;
  return true;
}

// Makes the last line, `length` bytes at `text` without a line end or a
// zero byte, a terminated text. With a spare byte after the file's end in
// the view the terminator goes there. Without one (on Windows, a file whose
// size fills its last page) a last line that is a record is copied behind
// the index entries, in the index's own block, and its entry points there;
// no byte past the view is ever read or written.
bool FileMapper::Terminate(char* text, size_t length, size_t room) {
  if (room > 0) {
    text[length] = 0;
    return true;
  }
  if (cursor_->lineCount == 0 || index_[cursor_->lineCount - 1] != text) return true;
  size_t entries = static_cast<size_t>(capacity_) * sizeof(char*);
  if (!GrowIndex(entries + length + 1)) return false;
  char* copy = reinterpret_cast<char*>(index_) + entries;
  memcpy(copy, text, length);
  copy[length] = 0;
  index_[cursor_->lineCount - 1] = copy;
  return true;
}

// Cuts the view's first `end` bytes into lines in place and indexes the
// records. A line ends in CR LF, both overwritten with zero bytes; a CR or
// an LF alone ends nothing. A zero byte ends the file.
bool FileMapper::Index(const os::View& view, size_t end) {
  char* p = view.data;
  char* stop = view.data + end;
  // Lines are looked for only before the first zero byte: the line that
  // holds it ends there, and no later line counts.
  char* limit = static_cast<char*>(memchr(p, 0, end));
  if (limit == nullptr) limit = stop;
  for (;;) {
    if (IsDigit(*p)) {
      if (!AddRecord(p)) return false;
      order_.Add(p, static_cast<size_t>(limit - p));
    }
    char* lineEnd = nullptr;
    for (char* from = p; from < limit;) {
      char* lf = static_cast<char*>(memchr(from, '\n', static_cast<size_t>(limit - from)));
      if (lf == nullptr) break;
      if (lf > p && lf[-1] == '\r') {
        lineEnd = lf - 1;
        break;
      }
      from = lf + 1;
    }
    if (lineEnd == nullptr) {
      // The last line: it ends at the zero byte, which terminates it, or at
      // the end of the file.
      if (limit < stop) return true;
      return Terminate(p, static_cast<size_t>(stop - p), view.capacity - end);
    }
    lineEnd[0] = 0;
    lineEnd[1] = 0;
    p = lineEnd + 2;
    if (p == stop) return true;
  }
}

unsigned int FileMapper::Map(const Char* path) {
  static const Char kOperation[] = TRQ_TEXT("MapLogFile");
  cursor_->lineCount = 0;
  file_ = os::OpenReadFile(path);
  if (file_ == nullptr) {
    Fail(kUnit, kLineMapOpen, TRQ_ERR_LOG_FILE, kOperation);
    return TRQ_ERR_LOG_FILE;
  }
  os::MappingFailure failure = os::MappingFailure::kNone;
  mapping_ = os::CreateReadMapping(file_, &failure);
  if (mapping_ == nullptr) {
    if (failure == os::MappingFailure::kEmptyFile) return 0;  // no view, no records
    Fail(kUnit, kLineMapMapping, TRQ_ERR_LOG_FILE, kOperation);
    return TRQ_ERR_LOG_FILE;
  }
  uint64_t size = 0;
  if (!os::ReadFileSize(file_, &size)) {
    Fail(kUnit, kLineMapSize, TRQ_ERR_LOG_FILE, TRQ_TEXT("GetFileSize"));
    return TRQ_ERR_LOG_FILE;
  }
  os::View view = os::MapCopyOnWriteView(mapping_);
  if (view.data == nullptr) {
    Fail(kUnit, kLineMapView, TRQ_ERR_LOG_FILE, kOperation);
    return TRQ_ERR_LOG_FILE;
  }
  cursor_->view = view.data;
  // The file may have grown since it was mapped: the scan ends at the
  // smaller of its size and the view.
  size_t end = size < view.size ? static_cast<size_t>(size) : view.size;
  if (end > 0 && !Index(view, end)) {
    os::HeapFree(index_);
    Fail(kUnit, kLineMapNoMemory, TRQ_ERR_NO_MEMORY, kOperation);
    os::UnmapView(view.data);
    cursor_->view = nullptr;
    cursor_->lineCount = 0;
    return TRQ_ERR_NO_MEMORY;
  }
  cursor_->lineIndex = index_;
  size_t dirLength = TextLength(cursor_->logDir);
  const Char* name = TextLengthBounded(path, dirLength) == dirLength ? path + dirLength : path;
  CopyPadded(cursor_->curFile, name, kCurFileCapacity);
  return 0;
}

// What UnmapLogFile does but for releasing the view, which it returns (null
// for a cursor without a view, which it leaves as it is).
void* ReleaseIndex(TRQLogPointer* cursor) {
  void* view = cursor->view;
  if (view == nullptr) return nullptr;
  cursor->view = nullptr;
  os::HeapFree(cursor->lineIndex);
  cursor->lineIndex = nullptr;
  cursor->curLine = 0;
  cursor->lineCount = 0;
  return view;
}

// MapLogFile, telling whether the records are in time order (false for a
// file without records and for a failure).
unsigned int MapLogFileInOrder(TRQLogPointer* cursor, const Char* path, bool* in_stamp_order) {
  // Its callers release the previous file; never leak one. The view of a
  // file left here is handed to the new mapping, which may write the new
  // file over its pages.
  os::KeepViewForReuse(ReleaseIndex(cursor));
  FileMapper mapper(cursor);
  const unsigned int result = mapper.Map(path);
  os::ReleaseKeptView();
  *in_stamp_order = result == 0 && cursor->lineCount > 0 && mapper.in_stamp_order();
  return result;
}

}  // namespace

unsigned int MapLogFile(TRQLogPointer* cursor, const Char* path) {
  bool in_stamp_order = false;
  return MapLogFileInOrder(cursor, path, &in_stamp_order);
}

unsigned int GetLine(const TRQLogPointer* cursor, int n, const char** text, size_t* length) {
  *text = nullptr;
  if (length != nullptr) *length = 0;
  if (cursor->curLine < 1) {
    Fail(kUnit, kLineGetLineBefore, TRQ_ERR_BEGIN_OF_LOG, TRQ_TEXT("TRQGetLog"));
    return TRQ_ERR_BEGIN_OF_LOG;
  }
  if (cursor->curLine > cursor->lineCount) {
    Fail(kUnit, kLineGetLineAfter, TRQ_ERR_END_OF_LOG, TRQ_TEXT("TRQGetLog"));
    return TRQ_ERR_END_OF_LOG;
  }
  // A record number outside the index is refused like a missing view: the
  // index is never read outside its entries.
  if (cursor->view == nullptr || cursor->lineIndex == nullptr || n < 1 || n > cursor->lineCount) {
    Fail(kUnit, kLineGetLineNoView, TRQ_ERR_NOT_FOUND, TRQ_TEXT("GetLine"));
    return TRQ_ERR_NOT_FOUND;
  }
  *text = cursor->lineIndex[n - 1];
  if (length != nullptr) *length = strlen(*text);
  return 0;
}

void UnmapLogFile(TRQLogPointer* cursor) { os::UnmapView(ReleaseIndex(cursor)); }

// ============================================================================
// The cursor
// ============================================================================

namespace {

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
// the live lists above), and clears its pointers.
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
