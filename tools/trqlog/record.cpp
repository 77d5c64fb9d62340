// A record's pieces: read from its stored bytes, converted to UTF-8 without
// cutting a character, and handed on up to a limit.
#include "record.h"

#include <stdint.h>

namespace trqlog {

bool RecordBytes::Read(uint64_t at, size_t n, std::string* out) const {
  if (at >= length_) return false;
  size_t count = static_cast<size_t>(std::min<uint64_t>(n, length_ - at));
  if (view_ != nullptr) {
    out->append(view_ + at, count);
    return true;
  }
  size_t old = out->size();
  out->resize(old + count);
  size_t got = file_ == nullptr ? 0 : file_->ReadAt(offset_ + at, &(*out)[old], count);
  out->resize(old + got);
  return got > 0;
}

// How many of `n` bytes to convert at once without cutting a character:
// up to and with the last byte below 0x40, which in every ANSI code page
// and in UTF-8 is a character of its own and no part of another. A piece
// without such a byte is taken whole.
namespace {

size_t WholeCharacters(const char* p, size_t n) {
  for (size_t i = n; i > 0; --i) {
    if (static_cast<unsigned char>(p[i - 1]) < 0x40) return i;
  }
  return n;
}

}  // namespace

bool NextPiece(const Record& record, uint64_t* at, std::string* utf8) {
  std::string stored;
  if (!record.bytes.Read(*at, kPieceBytes, &stored)) return false;
  bool last = *at + stored.size() >= record.stored;
  size_t take = last ? stored.size() : WholeCharacters(stored.data(), stored.size());
  *utf8 = AnsiToUtf8(stored.data(), take);
  *at += take;
  return true;
}

Record RecordFrom(const RecordBytes& bytes) {
  uint64_t length = bytes.length();
  uint64_t from = length < 8 ? 0 : length - 8;
  std::string end;
  if (bytes.Read(from, static_cast<size_t>(length - from), &end)) {
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.pop_back(), --length;
  }
  Record record;
  record.bytes = bytes.Prefix(length);
  record.stored = length;
  NextPiece(record, &record.textStored, &record.text);
  return record;
}

// Where a UTF-8 text may be cut at or before `n` bytes without cutting a
// character.
namespace {

size_t Utf8Cut(std::string_view text, size_t n) {
  size_t cut = n;
  while (cut > 0 && n - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? n : cut;
}

}  // namespace

bool ForEachPiece(const Record& record, uint64_t limit, const std::function<void(std::string_view)>& sink,
                  uint64_t* shown) {
  uint64_t left = limit == 0 ? UINT64_MAX : limit;
  *shown = 0;
  uint64_t at = record.textStored;
  std::string piece;
  std::string_view current = record.text;
  for (;;) {
    if (current.size() > left) {
      size_t cut = Utf8Cut(current, static_cast<size_t>(left));
      sink(current.substr(0, cut));
      *shown += cut;
      return true;
    }
    for (size_t from = 0; from < current.size(); from += kPieceBytes) sink(current.substr(from, kPieceBytes));
    *shown += current.size();
    left -= current.size();
    if (at >= record.stored) return false;
    if (left == 0 || !NextPiece(record, &at, &piece)) return true;
    current = piece;
  }
}

}  // namespace trqlog
