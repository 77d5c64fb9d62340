#include "wformat.h"

#include <string.h>

#include "os/utf8.h"
#include "wtext.h"

namespace trq {
namespace {

// Writes into the caller's buffer and counts what did not fit. Runs of text
// are copied whole: the room left is worked out once per run, not once per
// character.
class Sink {
 public:
  Sink(Char* buffer, size_t capacity)
      : buffer_(buffer), capacity_(capacity), limit_(capacity == 0 ? 0 : capacity - 1) {}

  static constexpr size_t kShortRun = 16;

  void Put(Char c) {
    if (length_ < limit_) buffer_[length_] = c;
    ++length_;
  }
  void Append(const Char* text, size_t count) {
    // A null text comes with count 0, and memcpy may not be given null.
    if (count != 0 && length_ < limit_) {
      const size_t room = limit_ - length_;
      const size_t n = count < room ? count : room;
      // Short runs (a separator, a number's digits) cost less copied in
      // place than through a call.
      if (n < kShortRun) {
        for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = text[i];
      } else {
        memcpy(buffer_ + length_, text, n * sizeof(Char));
      }
    }
    length_ += count;
  }
  void AppendTerminated(const Char* text) { Append(text, TextLength(text)); }
  void Repeat(Char c, size_t count) {
    if (length_ < limit_) {
      const size_t room = limit_ - length_;
      Char* out = buffer_ + length_;
      for (size_t i = 0, n = count < room ? count : room; i < n; ++i) out[i] = c;
    }
    length_ += count;
  }
  // Terminates the text and returns the result of the whole formatting.
  int Finish(bool ok) {
    if (capacity_ == 0) return -1;
    if (length_ < capacity_) {
      buffer_[length_] = 0;
      return ok ? static_cast<int>(length_) : -1;
    }
    buffer_[capacity_ - 1] = 0;
    return -1;
  }

 private:
  Char* buffer_;
  size_t capacity_;
  size_t limit_;  // characters that may be written before the terminator
  size_t length_ = 0;
};

struct Directive {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  bool plus = false;
  bool space = false;
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
  Char conversion = 0;
};

bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal number that may not exceed a sane width; formats are
// written by the library, but a huge width must not make it loop for long.
size_t ReadNumber(const Char*& p) {
  constexpr size_t kLimit = 4096;
  size_t n = 0;
  while (IsDigit(*p)) {
    n = n * 10 + static_cast<size_t>(*p - u'0');
    if (n > kLimit) n = kLimit;
    ++p;
  }
  return n;
}

// Parses one conversion after its '%'. Returns false when it is not one the
// formatter implements.
bool ParseDirective(const Char*& p, Directive& directive) {
  for (;; ++p) {
    if (*p == u'-')
      directive.left = true;
    else if (*p == u'0')
      directive.zero = true;
    else if (*p == u'#')
      directive.alternate = true;
    else if (*p == u'+')
      directive.plus = true;
    else if (*p == u' ')
      directive.space = true;
    else
      break;
  }
  directive.width = ReadNumber(p);
  if (*p == u'.') {
    ++p;
    directive.has_precision = true;
    directive.precision = ReadNumber(p);
  }
  directive.conversion = *p;
  switch (directive.conversion) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
    case u'c':
    case u's':
    case u'%': ++p; return true;
    default: return false;
  }
}

template <typename Out>
void PadBefore(Out& out, const Directive& directive, size_t length) {
  if (!directive.left && directive.width > length) out.Repeat(u' ', directive.width - length);
}
template <typename Out>
void PadAfter(Out& out, const Directive& directive, size_t length) {
  if (directive.left && directive.width > length) out.Repeat(u' ', directive.width - length);
}

template <typename Out>
void PutInteger(Out& out, const Directive& directive, uint32_t raw) {
  const bool is_signed = directive.conversion == u'd' || directive.conversion == u'i';
  const bool hex = directive.conversion == u'x' || directive.conversion == u'X';
  const char* digits_of = directive.conversion == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  bool negative = is_signed && static_cast<int32_t>(raw) < 0;
  uint32_t magnitude = negative ? 0u - raw : raw;

  // Filled from the end, so that the digits stand in order.
  Char digits[16];
  size_t count = 0;
  // Separate loops for the two bases let the compiler divide by a constant
  // (a multiplication and a shift) in place of a division instruction.
  if (hex) {
    for (uint32_t v = magnitude; v != 0; v >>= 4)
      digits[sizeof digits / sizeof digits[0] - ++count] = static_cast<Char>(digits_of[v & 0xF]);
  } else {
    for (uint32_t v = magnitude; v != 0; v /= 10)
      digits[sizeof digits / sizeof digits[0] - ++count] = static_cast<Char>(u'0' + v % 10);
  }
  size_t precision = directive.has_precision ? directive.precision : 1;
  size_t zeros = precision > count ? precision - count : 0;

  Char sign = 0;
  if (negative)
    sign = u'-';
  else if (is_signed && directive.plus)
    sign = u'+';
  else if (is_signed && directive.space)
    sign = u' ';
  const bool prefix = hex && directive.alternate && raw != 0;

  size_t length = count + zeros + (sign ? 1 : 0) + (prefix ? 2 : 0);
  // The 0 flag pads with zeros after the sign and prefix; a precision or the
  // - flag cancels it.
  if (directive.zero && !directive.left && !directive.has_precision && directive.width > length) {
    zeros += directive.width - length;
    length = directive.width;
  }
  PadBefore(out, directive, length);
  if (sign) out.Put(sign);
  if (prefix) {
    out.Put(u'0');
    out.Put(directive.conversion == u'X' ? u'X' : u'x');
  }
  out.Repeat(u'0', zeros);
  out.Append(digits + sizeof digits / sizeof digits[0] - count, count);
  PadAfter(out, directive, length);
}

template <typename Out>
void PutText(Out& out, const Directive& directive, const FormatArg& arg) {
  const Char* text = arg.text();
  size_t length = 0;
  if (arg.has_length()) {
    length = directive.has_precision && directive.precision < arg.length() ? directive.precision : arg.length();
  } else {
    length = directive.has_precision ? TextLengthBounded(text, directive.precision) : TextLength(text);
  }
  PadBefore(out, directive, length);
  out.Append(text, length);
  PadAfter(out, directive, length);
}

// The formatter itself, over a sink that takes UTF-16 units: Put, Append
// and Repeat count every unit offered, whether it fits or not, and Finish
// gives the result.
template <typename Out>
auto FormatInto(Out& out, const Char* format, const FormatArg* args, size_t count) -> decltype(out.Finish(true)) {
  if (format == nullptr) return out.Finish(false);
  const FormatArg* next = args;
  const FormatArg* const end = args + count;
  const Char* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      const Char* run = p;
      while (*p != 0 && *p != u'%') ++p;
      out.Append(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    // A plain %s, most of what a log line holds, needs no flags, width or
    // precision read.
    if (*p == u's' && next != end && next->kind() == FormatArg::Kind::kText) {
      ++p;
      const FormatArg& arg = *next++;
      // A counted text is copied in runs; only a terminated one is read
      // unit by unit for its end.
      if (arg.has_length()) {
        out.Append(arg.text(), arg.length());
      } else {
        out.AppendTerminated(arg.text());
      }
      continue;
    }
    Directive directive;
    if (!ParseDirective(p, directive)) return out.Finish(false);
    if (directive.conversion == u'%') {
      out.Put(u'%');
      continue;
    }
    if (next == end) return out.Finish(false);
    const FormatArg& arg = *next++;
    if (directive.conversion == u's') {
      if (arg.kind() != FormatArg::Kind::kText) return out.Finish(false);
      PutText(out, directive, arg);
    } else if (arg.kind() != FormatArg::Kind::kInteger) {
      return out.Finish(false);
    } else if (directive.conversion == u'c') {
      PadBefore(out, directive, 1);
      out.Put(static_cast<Char>(arg.integer()));
      PadAfter(out, directive, 1);
    } else {
      PutInteger(out, directive, arg.integer());
    }
  }
  return out.Finish(true);
}

// Writes the units it is given as 8-bit text straight into a field, as if
// they had been formatted into a buffer of `unitCapacity` units and that
// buffer converted: the first unitCapacity - 1 units only, whole characters
// only and at most fieldSize - 1 bytes (the first character that does not
// fit ends the text), zeros to the end of the field. A character whose bytes
// need the system's converter (any surrogate, a character that the encoding
// does not map here) stops it: Finish then returns false.
class FieldSink {
 public:
  FieldSink(uint8_t* field, size_t fieldSize, size_t unitCapacity, FieldEncoding encoding)
      : field_(field),
        field_size_(fieldSize),
        byte_limit_(fieldSize - 1),
        unit_limit_(unitCapacity - 1),
        encoding_(encoding) {}

  void Put(Char c) {
    if (units_ < unit_limit_) Feed(c);
    ++units_;
  }
  void Append(const Char* text, size_t count) {
    const size_t n = units_ >= unit_limit_ ? 0 : count < unit_limit_ - units_ ? count : unit_limit_ - units_;
    units_ += count;
    if (stopped_) return;
    // The ASCII run at the front, as far as the field has room, byte for
    // unit; the rest character by character.
    const size_t room = byte_limit_ - bytes_;
    size_t i = utf8::CopyAsciiPrefix(text, n < room ? n : room, reinterpret_cast<char*>(field_ + bytes_));
    bytes_ += i;
    for (; i < n && !stopped_; ++i) Feed(text[i]);
  }
  // A terminated text (null counts as empty) in one pass: nothing past the
  // unit limit can matter, so it is not read.
  void AppendTerminated(const Char* text) {
    if (text == nullptr) return;
    size_t i = 0;
    const size_t n = units_ >= unit_limit_ ? 0 : unit_limit_ - units_;
    if (!stopped_) {
      for (const size_t room = byte_limit_ - bytes_; i < n && i < room && text[i] != 0 && text[i] < 0x80; ++i) {
        field_[bytes_ + i] = static_cast<uint8_t>(text[i]);
      }
      bytes_ += i;
    }
    for (; i < n && text[i] != 0 && !stopped_; ++i) Feed(text[i]);
    // Only whether the unit limit is reached matters from here on (and once
    // stopped, nothing more is written at all).
    units_ += i;
  }
  void Repeat(Char c, size_t count) {
    const size_t n = units_ >= unit_limit_ ? 0 : count < unit_limit_ - units_ ? count : unit_limit_ - units_;
    for (size_t i = 0; i < n && !stopped_; ++i) Feed(c);
    units_ += count;
  }
  bool Finish(bool) {
    if (needs_converter_) return false;
    memset(field_ + bytes_, 0, field_size_ - bytes_);
    return true;
  }

 private:
  void Feed(Char c) {
    if (stopped_) return;
    if (c < 0x80) return Emit(static_cast<uint8_t>(c));
    if (c >= 0xD800 && c <= 0xDFFF) return NeedConverter();
    switch (encoding_) {
      case FieldEncoding::kUtf8:
        if (c < 0x800) {
          const uint8_t bytes[] = {static_cast<uint8_t>(0xC0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3F))};
          return Emit(bytes, 2);
        } else {
          const uint8_t bytes[] = {static_cast<uint8_t>(0xE0 | (c >> 12)),
                                   static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                                   static_cast<uint8_t>(0x80 | (c & 0x3F))};
          return Emit(bytes, 3);
        }
      case FieldEncoding::kWindows1252:
        if (uint8_t b = Windows1252Byte(c)) return Emit(b);
        return NeedConverter();
      case FieldEncoding::kAsciiOnly: return NeedConverter();
    }
  }
  void Emit(uint8_t byte) {
    if (bytes_ == byte_limit_) {
      stopped_ = true;
      return;
    }
    field_[bytes_++] = byte;
  }
  void Emit(const uint8_t* bytes, size_t n) {
    if (byte_limit_ - bytes_ < n) {
      stopped_ = true;
      return;
    }
    memcpy(field_ + bytes_, bytes, n);
    bytes_ += n;
  }
  void NeedConverter() { needs_converter_ = stopped_ = true; }

  // The byte of code page 1252 for a character from U+0080 on, where both
  // platforms' converters give it alike; 0 for the rest (U+0080 to U+009F
  // among them, which the converters treat differently).
  static uint8_t Windows1252Byte(Char c) {
    if (c >= 0xA0 && c <= 0xFF) return static_cast<uint8_t>(c);
    static constexpr struct {
      Char unit;
      uint8_t byte;
    } kAbove[] = {
        {0x0152, 0x8C}, {0x0153, 0x9C}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x017D, 0x8E}, {0x017E, 0x9E},
        {0x0192, 0x83}, {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2018, 0x91}, {0x2019, 0x92},
        {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84}, {0x2020, 0x86}, {0x2021, 0x87}, {0x2022, 0x95},
        {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B}, {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
    };
    for (const auto& row : kAbove) {
      if (row.unit == c) return row.byte;
    }
    return 0;
  }

  uint8_t* field_;
  size_t field_size_;
  size_t byte_limit_;
  size_t unit_limit_;
  FieldEncoding encoding_;
  size_t units_ = 0;
  size_t bytes_ = 0;
  bool stopped_ = false;
  bool needs_converter_ = false;
};

}  // namespace

int FormatArgs(Char* buffer, size_t capacity, const Char* format, const FormatArg* args, size_t count) {
  Sink out(buffer, capacity);
  return FormatInto(out, format, args, count);
}

bool FormatArgsToField(uint8_t* field, size_t fieldSize, size_t unitCapacity, FieldEncoding encoding,
                       const Char* format, const FormatArg* args, size_t count) {
  if (fieldSize == 0 || unitCapacity == 0) return false;
  FieldSink out(field, fieldSize, unitCapacity, encoding);
  return FormatInto(out, format, args, count);
}

}  // namespace trq
