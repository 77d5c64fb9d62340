// Cutting the byte stream of one connection into log records. The library
// sends 2084-byte records back to back with nothing in between, so the only
// frame is the record's own length field; the bytes may arrive in pieces of
// any size, down to one byte at a time.
#ifndef TRQLOGD_FRAMING_H_
#define TRQLOGD_FRAMING_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "log_record.h"

namespace trqlogd {

class RecordFramer {
 public:
  enum class Result {
    kOk,         // every byte was taken
    kBadLength,  // a record's length field is not 2084: nothing after it can be framed
  };

  // Takes `size` bytes of the stream and calls sink(const uint8_t* record)
  // for every record that they complete, in order. Whole records inside
  // `data` are handed over in place; only a record cut by the end of `data`
  // is copied, into the framer's own 2084 bytes. After kBadLength the framer
  // takes nothing more.
  template <typename Sink>
  Result Feed(const uint8_t* data, size_t size, Sink&& sink);

  // Bytes of an incomplete record held back (lost when the stream ends now).
  size_t pending() const { return held_; }
  // The length field of the record that failed, after kBadLength.
  uint16_t bad_length() const { return bad_length_; }

 private:
  bool LengthOk(const uint8_t* record) {
    uint16_t length = trq::record::GetU16(record + trq::record::kLengthOffset);
    if (length == trq::record::kSize) return true;
    bad_length_ = length;
    broken_ = true;
    return false;
  }

  uint8_t held_bytes_[trq::record::kSize];
  size_t held_ = 0;
  bool broken_ = false;
  uint16_t bad_length_ = 0;
};

template <typename Sink>
RecordFramer::Result RecordFramer::Feed(const uint8_t* data, size_t size, Sink&& sink) {
  constexpr size_t kSize = trq::record::kSize;
  if (broken_) return Result::kBadLength;
  // First complete the record that an earlier piece began.
  if (held_ > 0) {
    size_t take = kSize - held_ < size ? kSize - held_ : size;
    memcpy(held_bytes_ + held_, data, take);
    size_t before = held_;
    held_ += take;
    data += take;
    size -= take;
    // The length is known as soon as its two bytes are here.
    if (before < 2 && held_ >= 2 && !LengthOk(held_bytes_)) return Result::kBadLength;
    if (held_ < kSize) return Result::kOk;
    held_ = 0;
    sink(static_cast<const uint8_t*>(held_bytes_));
  }
  while (size >= kSize) {
    if (!LengthOk(data)) return Result::kBadLength;
    sink(data);
    data += kSize;
    size -= kSize;
  }
  if (size > 0) {
    if (size >= 2 && !LengthOk(data)) return Result::kBadLength;
    memcpy(held_bytes_, data, size);
    held_ = size;
  }
  return Result::kOk;
}

}  // namespace trqlogd

#endif  // TRQLOGD_FRAMING_H_
