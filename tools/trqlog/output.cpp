// trqlog's output: standard output collected and written through the
// platform seam, standard error, and the escaping of control characters.
#include "output.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utf8_text.h"
#include "options.h"
#include "platform.h"

namespace trqlog {

Text Widen(const std::string& utf8) { return trq_tools::Utf8ToUtf16(utf8); }

std::string Narrow(const Text& text) { return trq_tools::Utf16ToUtf8(text.data(), text.size()); }

// Output goes through the platform seam as UTF-8, so that a Windows console
// shows every character. Standard output is collected and written in
// pieces of up to 64 KiB and at the end of every round of reading (one
// system call a record made trqlog.exe under Wine 30 times slower than on
// Linux); what goes to standard error first writes what is collected, so
// the two keep their order. Output that cannot be written (the reader of a
// pipe went away) ends the program, as SIGPIPE does off Windows.
namespace {

constexpr size_t kOutputPiece = 64 * 1024;
std::string g_collected;

}  // namespace

void FlushOut() {
  if (g_collected.empty()) return;
  bool written = trqlog::Write(trqlog::Stream::kOutput, g_collected);
  g_collected.clear();
  if (!written) exit(kExitReadError);
}

void OutText(std::string_view text) {
  g_collected.append(text.data(), text.size());
  if (g_collected.size() >= kOutputPiece) FlushOut();
}

void OutError(const std::string& text) {
  FlushOut();
  trqlog::Write(trqlog::Stream::kError, text);
}

namespace {

std::string Formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.resize(text.size() - 1);
  return text;
}

}  // namespace

void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OutText(Formatted(format, args));
  va_end(args);
}

void Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OutError(Formatted(format, args));
  va_end(args);
}

std::string Hex(unsigned int code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void ControlEscaper::Add(std::string_view text, std::string* out) {
  for (unsigned char c : text) {
    if (backslash_) {
      static const char kLetters[] = "abfnrtvx";
      bool opensEscape = c == '\\' || IsControl(c) || (c != 0 && strchr(kLetters, c) != nullptr);
      *out += opensEscape ? "\\\\" : "\\";
      backslash_ = false;
    }
    if (c == '\\') {
      backslash_ = true;
    } else if (!IsControl(c)) {
      out->push_back(static_cast<char>(c));
    } else if (c >= '\a' && c <= '\r') {
      out->push_back('\\');
      out->push_back("abtnvfr"[c - '\a']);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      *out += escape;
    }
  }
}

void ControlEscaper::End(std::string* out) {
  if (backslash_) out->push_back('\\');
  backslash_ = false;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ControlEscaper escaper;
  escaper.Add(text, &out);
  escaper.End(&out);
  return out;
}

}  // namespace trqlog
