#include "diag.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "os/utf8.h"

namespace trqlogd {
namespace {

constexpr int kClientWarningsPerSecond = 20;
// A diagnostic line's message is at most this long.
constexpr size_t kMessageMost = 2048;

// The length of the well-formed UTF-8 character at the start of `text`,
// else 0.
size_t Utf8Length(std::string_view text) {
  uint32_t code_point = 0;
  return trq::utf8::SequenceLength(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &code_point);
}

// The one escaping of the service: see Printable and OneLine in diag.h.
std::string Escape(std::string_view text, size_t most, bool escape_backslash) {
  static const char kHex[] = "0123456789abcdef";
  const size_t marker = sizeof kCutMarker - 1;
  std::string out;
  size_t fits = 0;  // the length of `out` at the last piece after which the marker still fits
  for (size_t at = 0; at < text.size();) {
    if (out.size() + marker <= most) fits = out.size();
    const unsigned char b = static_cast<unsigned char>(text[at]);
    size_t n = Utf8Length(text.substr(at));
    // C1 controls written as UTF-8: U+0080 to U+009F.
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (n == 1 && b >= 0x20 && b != 0x7F && (b != '\\' || !escape_backslash)) {
      out.push_back(static_cast<char>(b));
    } else if (n > 1 && !c1) {
      out.append(text.data() + at, n);
    } else {
      if (n == 0) n = 1;  // a byte of no valid character: escaped by itself
      for (size_t i = 0; i < n; ++i) {
        const unsigned char e = static_cast<unsigned char>(text[at + i]);
        const char* named = e == '\n' ? "\\n" : e == '\r' ? "\\r" : e == '\t' ? "\\t" : e == '\\' ? "\\\\" : nullptr;
        if (named != nullptr) {
          out += named;
        } else {
          out += "\\x";
          out.push_back(kHex[e >> 4]);
          out.push_back(kHex[e & 0xF]);
        }
      }
    }
    at += n;
    if (out.size() > most) {
      out.resize(fits);
      if (marker <= most) out += kCutMarker;
      return out;
    }
  }
  return out;
}

void Print(const char* level, const char* format, va_list args) {
  char text[kMessageMost + 1];
  vsnprintf(text, sizeof text, format, args);
  // A message argument may hold anything (a name, a system's message): it
  // never starts a line of its own nor reaches the terminal raw.
  fprintf(stderr, "trqlogd: %s%s\n", level, OneLine(text, kMessageMost).c_str());
}

}  // namespace

std::string Printable(std::string_view text, size_t most) { return Escape(text, most, true); }

std::string OneLine(std::string_view text, size_t most) { return Escape(text, most, false); }

void Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("", format, args);
  va_end(args);
}

void Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("warning: ", format, args);
  va_end(args);
}

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print("error: ", format, args);
  va_end(args);
}

void ClientWarning(const char* format, ...) {
  static time_t second = 0;
  static int printed = 0;
  static unsigned long suppressed = 0;
  time_t now = time(nullptr);
  if (now != second) {
    second = now;
    printed = 0;
  }
  if (printed >= kClientWarningsPerSecond) {
    ++suppressed;
    return;
  }
  ++printed;
  if (suppressed > 0) {
    fprintf(stderr, "trqlogd: warning: %lu further client warnings were left out\n", suppressed);
    suppressed = 0;
  }
  va_list args;
  va_start(args, format);
  Print("warning: ", format, args);
  va_end(args);
}

}  // namespace trqlogd
