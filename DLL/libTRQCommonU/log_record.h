// The log record: the fixed 2084-byte unit that a writer sends to the log
// service. The library fills it, trqlogd reads it; this header is the one
// place that knows its layout. Numbers are little-endian, written and read
// byte by byte so that 32- and 64-bit builds agree.
//
//   offset  size  field
//        0     2  length, always 2084
//        2     2  reserved, 0
//        4     4  reserved, 0
//        8    16  init name (ANSI, terminated inside the field)
//       24     8  log name (ANSI, terminated inside the field)
//       32  1024  text 1 (ANSI, terminated inside the field)
//     1056     2  request code: 0 put line, 1 delete, 2 replace
//     1058  1024  text 2 (ANSI, terminated inside the field)
//     2082     2  reserved, no meaning
#ifndef TRQ_LOG_RECORD_H_
#define TRQ_LOG_RECORD_H_

#include <stddef.h>
#include <stdint.h>

namespace trq {
namespace record {

constexpr size_t kSize = 2084;
constexpr size_t kLengthOffset = 0;
constexpr size_t kReserved2Offset = 2;
constexpr size_t kReserved4Offset = 4;
constexpr size_t kInitNameOffset = 8;
constexpr size_t kInitNameSize = 16;
constexpr size_t kLogNameOffset = 24;
constexpr size_t kLogNameSize = 8;
constexpr size_t kText1Offset = 32;
constexpr size_t kTextSize = 1024;
constexpr size_t kRequestOffset = 1056;
constexpr size_t kText2Offset = 1058;
constexpr size_t kTrailerOffset = 2082;

static_assert(kInitNameOffset + kInitNameSize == kLogNameOffset, "init name, then log name");
static_assert(kLogNameOffset + kLogNameSize == kText1Offset, "log name, then text 1");
static_assert(kText1Offset + kTextSize == kRequestOffset, "text 1, then request code");
static_assert(kRequestOffset + 2 == kText2Offset, "request code, then text 2");
static_assert(kText2Offset + kTextSize == kTrailerOffset, "text 2, then the trailer");
static_assert(kTrailerOffset + 2 == kSize, "2084 bytes in all");

enum Request : uint16_t {
  kPutLine = 0,
  kDelete = 1,
  kReplace = 2,
};

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The length of a text field's content: up to its terminator, or the whole
// field when the terminator is missing (the text is then cut at the field's
// end).
inline size_t FieldLength(const uint8_t* field, size_t fieldSize) {
  size_t n = 0;
  while (n < fieldSize && field[n] != 0) ++n;
  return n;
}

}  // namespace record
}  // namespace trq

#endif  // TRQ_LOG_RECORD_H_
