#include "wformat.h"

#include <string.h>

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

void PadBefore(Sink& out, const Directive& directive, size_t length) {
  if (!directive.left && directive.width > length) out.Repeat(u' ', directive.width - length);
}
void PadAfter(Sink& out, const Directive& directive, size_t length) {
  if (directive.left && directive.width > length) out.Repeat(u' ', directive.width - length);
}

void PutInteger(Sink& out, const Directive& directive, uint32_t raw) {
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

void PutText(Sink& out, const Directive& directive, const Char* text) {
  size_t length = directive.has_precision ? TextLengthBounded(text, directive.precision) : TextLength(text);
  PadBefore(out, directive, length);
  out.Append(text, length);
  PadAfter(out, directive, length);
}

}  // namespace

int FormatArgs(Char* buffer, size_t capacity, const Char* format, const FormatArg* args, size_t count) {
  Sink out(buffer, capacity);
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
      const Char* text = (next++)->text();
      out.Append(text, TextLength(text));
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
      PutText(out, directive, arg.text());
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

}  // namespace trq
