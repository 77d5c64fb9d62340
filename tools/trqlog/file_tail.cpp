// The records of a file that the library's cursor does not show, read by
// trqlog itself (FileTail).
#include "file_tail.h"

#include <string.h>

#include <algorithm>

#include "record.h"

namespace trqlog {
namespace {

// The lines of a file from an offset on, read in pieces and cut as the
// library's reader cuts them: a line ends in CR LF; a CR or an LF alone
// ends nothing.
class LineCutter {
 public:
  LineCutter(ReadOnlyFile* file, uint64_t from) : file_(file), next_(from) {}

  // The next line: where it starts, its length without its line end, its
  // first byte and whether it holds a zero byte. False at the file's end.
  bool Next(uint64_t* start, uint64_t* length, char* first, bool* zero) {
    if (!Load(next_)) return false;
    *start = next_;
    *first = block_[static_cast<size_t>(next_ - blockStart_)];
    *zero = false;
    char before = 0;  // the byte before `at`, in this line
    for (uint64_t at = next_;;) {
      if (!Load(at)) {  // the last line, without a line end
        *length = at - next_;
        next_ = at;
        return true;
      }
      const char* from = block_.data() + (at - blockStart_);
      size_t left = block_.size() - static_cast<size_t>(at - blockStart_);
      const char* lf = static_cast<const char*>(memchr(from, '\n', left));
      size_t scanned = lf == nullptr ? left : static_cast<size_t>(lf - from);
      *zero = *zero || memchr(from, 0, scanned) != nullptr;
      if (lf == nullptr) {
        before = from[left - 1];
        at += left;
        continue;
      }
      uint64_t lfAt = at + scanned;
      char previous = scanned > 0 ? lf[-1] : before;
      if (lfAt > *start && previous == '\r') {
        *length = lfAt - 1 - *start;
        next_ = lfAt + 1;
        return true;
      }
      before = '\n';
      at = lfAt + 1;
    }
  }

 private:
  // The block that holds `at`; false when `at` is at or past the end.
  bool Load(uint64_t at) {
    if (at >= blockStart_ && at < blockStart_ + block_.size()) return true;
    block_.resize(kPieceBytes);
    size_t got = file_->ReadAt(at, &block_[0], block_.size());
    block_.resize(got);
    blockStart_ = at;
    return got > 0;
  }

  ReadOnlyFile* file_;
  uint64_t next_;
  std::string block_;
  uint64_t blockStart_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FileTail ReadTail(const TRQLogPointer& cursor, const std::string& path) {
  FileTail tail;
  if (cursor.view == nullptr || cursor.lineIndex == nullptr || cursor.lineCount < 1) return tail;
  // The index points into the view, which maps the file from its start:
  // the distance is the record's offset in the file.
  const char* last = cursor.lineIndex[cursor.lineCount - 1];
  uintptr_t view = reinterpret_cast<uintptr_t>(cursor.view), at = reinterpret_cast<uintptr_t>(last);
  if (at < view) return tail;
  uint64_t offset = at - view;
  uint64_t inView = strlen(last);
  auto file = std::make_shared<ReadOnlyFile>(path);
  if (!file->ok()) return tail;
  std::string head(static_cast<size_t>(std::min<uint64_t>(inView, 4096)), '\0');
  if (file->ReadAt(offset, &head[0], head.size()) != head.size() || memcmp(head.data(), last, head.size()) != 0) {
    return tail;
  }
  char after[2] = {};
  size_t got = file->ReadAt(offset + inView, after, sizeof after);
  bool zeroPassed = got > 0 && after[0] == 0;
  bool lineEnd = got == 2 && after[0] == '\r' && after[1] == '\n';
  if (!zeroPassed && !lineEnd) return tail;
  LineCutter lines(file.get(), offset + inView + (lineEnd ? 2 : 0));
  uint64_t start = 0, length = 0;
  char first = 0;
  bool zero = false;
  if (zeroPassed) {
    // The rest of the record that holds the zero byte.
    lines.Next(&start, &length, &first, &zero);
    tail.lastCut = true;
    tail.last = {offset, inView + length};
  }
  while (lines.Next(&start, &length, &first, &zero)) {
    zeroPassed = zeroPassed || zero;
    if (zeroPassed && IsDigit(first)) tail.records.push_back({start, length});
  }
  tail.file = file;
  return tail;
}

}  // namespace trqlog
