// A record as trqlog has it (Record): its text, whole or its first piece,
// and the stored bytes the rest is read from, in pieces, so that a long
// record is never held whole. record.cpp reads the pieces.
#ifndef TRQ_TOOLS_TRQLOG_RECORD_H_
#define TRQ_TOOLS_TRQLOG_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform.h"

namespace trqlog {

// The kinds of record, as --kind names them and --stats counts them.
inline constexpr const char* kKinds[] = {"ERROR", "EVENT", "BDATA", "DEBUG", "HISTORY"};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Records of up to this many bytes are fetched whole through the library's
// cursor (TRQGetLog); a longer one is read on from its bytes in pieces of
// this size, and its output written so, so that no whole copy of a long
// record (nor of its UTF-16 or escaped forms) is ever made.
constexpr size_t kPieceBytes = 64 * 1024;

// The stored bytes of a record that trqlog reads itself: in the cursor's
// view of the file, or in the file, for the records where the cursor's
// view of the file ends early (FileTail).
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(const char* view, uint64_t length) : view_(view), length_(length) {}
  RecordBytes(std::shared_ptr<ReadOnlyFile> file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  uint64_t length() const { return length_; }
  // The same bytes but for those after the first `length`.
  RecordBytes Prefix(uint64_t length) const {
    RecordBytes prefix = *this;
    prefix.length_ = std::min(length, length_);
    return prefix;
  }
  // Appends up to `n` bytes from `at` on (fewer at the record's end); false
  // when nothing more could be read.
  bool Read(uint64_t at, size_t n, std::string* out) const;

 private:
  const char* view_ = nullptr;
  std::shared_ptr<ReadOnlyFile> file_;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

// A record as trqlog has it: the whole text of a short record, or the first
// piece of a long one (enough for the filters, which read its stamp and
// kind) with where the rest is read from.
struct Record {
  std::string text;         // UTF-8
  uint64_t stored = 0;      // the record's length in bytes as stored
  uint64_t textStored = 0;  // of those, the bytes that `text` holds
  RecordBytes bytes;        // all of them, when trqlog reads the record itself

  bool whole() const { return textStored >= stored; }
};

// The next piece of a record from `*at` on, in UTF-8; false when there is
// none.
bool NextPiece(const Record& record, uint64_t* at, std::string* utf8);

// A record read from its bytes: without the CRs and LFs it may end in (as
// the cursor's text is), its first piece taken.
Record RecordFrom(const RecordBytes& bytes);

// Hands the record's text to `sink` in pieces of about kPieceBytes: the
// whole text, or its first `limit` bytes (0: no limit). Returns whether it
// was cut; `*shown` tells the bytes handed on.
bool ForEachPiece(const Record& record, uint64_t limit, const std::function<void(std::string_view)>& sink,
                  uint64_t* shown);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_RECORD_H_
