// Type-safe printf-style formatting of UTF-16 text.
//
// The platforms' own wide printf functions disagree (%s is wide on Windows,
// wchar_t is 32-bit on Linux), so the library formats with its own small
// formatter. It implements the C printf rules for the conversions
// d i u x X c s and %%, the flags - 0 # + and space, a width and a precision.
// Length modifiers, '*' and other conversions are refused. Integer arguments
// are taken as 32-bit values, as the library's interface defines them.
#ifndef TRQ_WFORMAT_H_
#define TRQ_WFORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "TRQCommon.h"

namespace trq {

using Char = TRQ_WCHAR;

// A text whose length (units before its terminator) the caller already
// knows, so that the formatter copies it without looking for its end.
struct CountedText {
  const Char* text;
  size_t length;
};

class FormatArg {
 public:
  enum class Kind : uint8_t { kInteger, kText };

  FormatArg(int value) : kind_(Kind::kInteger), integer_(static_cast<uint32_t>(value)) {}
  FormatArg(unsigned value) : kind_(Kind::kInteger), integer_(value) {}
  FormatArg(long value) : kind_(Kind::kInteger), integer_(static_cast<uint32_t>(value)) {}
  FormatArg(unsigned long value) : kind_(Kind::kInteger), integer_(static_cast<uint32_t>(value)) {}
  FormatArg(unsigned short value) : kind_(Kind::kInteger), integer_(value) {}
  FormatArg(Char value) : kind_(Kind::kInteger), integer_(static_cast<uint32_t>(value)) {}
  // A null text is formatted as the empty text.
  FormatArg(const Char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(Char* text) : kind_(Kind::kText), text_(text) {}
  // Formats exactly as its terminated text would; `length` must be that
  // text's length (a null text needs length 0).
  FormatArg(CountedText text) : kind_(Kind::kText), text_(text.text), length_(text.length) {}

  Kind kind() const { return kind_; }
  uint32_t integer() const { return integer_; }
  const Char* text() const { return text_; }
  bool has_length() const { return length_ != kUnknownLength; }
  size_t length() const { return length_; }

 private:
  static constexpr size_t kUnknownLength = ~size_t{0};

  Kind kind_;
  uint32_t integer_ = 0;
  const Char* text_ = nullptr;
  size_t length_ = kUnknownLength;
};

// Formats into `buffer` of `capacity` characters. A text that fits is written
// whole with its terminator and its length is returned. Otherwise the first
// capacity - 1 characters are written and terminated, and the result is -1;
// so is it when the format is malformed, an argument is missing or of the
// wrong kind (the text up to there is kept, terminated). Nothing is written
// when the capacity is 0.
int FormatArgs(Char* buffer, size_t capacity, const Char* format, const FormatArg* args, size_t count);

inline int FormatList(Char* buffer, size_t capacity, const Char* format, std::initializer_list<FormatArg> args) {
  return FormatArgs(buffer, capacity, format, args.begin(), args.size());
}

template <typename... Args>
int Format(Char* buffer, size_t capacity, const Char* format, const Args&... args) {
  return FormatList(buffer, capacity, format, {FormatArg(args)...});
}

// 8-bit encodings whose bytes for the common characters the formatter writes
// itself: ASCII (shared by every ANSI code page the library knows), UTF-8
// (code page 65001) and code page 1252.
enum class FieldEncoding : uint8_t { kAsciiOnly, kUtf8, kWindows1252 };

// Formats straight into an 8-bit text field of `fieldSize` bytes, giving the
// bytes that Format into a buffer of `unitCapacity` characters followed by
// the code page's conversion would give: the first unitCapacity - 1 units of
// the text, then whole characters in at most fieldSize - 1 bytes, then zeros
// to the end of the field. Returns false when the text holds a character
// that only the system's converter can give (any surrogate; in kAsciiOnly
// any character above U+007F; in code page 1252 one outside Latin-1 and its
// 27 added characters, or U+0080 to U+009F, which the platforms' converters
// treat differently); the field is then to be filled the other way. A
// malformed format keeps the text up to there, as Format does. Returns
// false for a fieldSize or unitCapacity of 0.
bool FormatArgsToField(uint8_t* field, size_t fieldSize, size_t unitCapacity, FieldEncoding encoding,
                       const Char* format, const FormatArg* args, size_t count);

}  // namespace trq

#endif  // TRQ_WFORMAT_H_
