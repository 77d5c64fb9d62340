// The log reader's mapped file: one file of a log mapped as a private
// copy-on-write view, cut in place into zero-terminated lines, with an
// index of the lines that are records and whether their stamps are in time
// order. Part of the LogRead unit (log_read.h); its failures are recorded
// as LogRead's.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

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
constexpr unsigned int kLineMapOpen = 1261;
constexpr unsigned int kLineMapMapping = 1275;
constexpr unsigned int kLineMapSize = 1282;
constexpr unsigned int kLineMapView = 1291;
constexpr unsigned int kLineMapNoMemory = 1318;
constexpr unsigned int kLineGetLineBefore = 1414;
constexpr unsigned int kLineGetLineAfter = 1420;
constexpr unsigned int kLineGetLineNoView = 1427;

constexpr size_t kCurFileCapacity = 32;  // curFile
constexpr int kIndexGrowth = 1000;       // line index entries: the least step of growth

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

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

}  // namespace reader
}  // namespace trq
