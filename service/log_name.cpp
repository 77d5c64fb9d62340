#include "log_name.h"

#include <string.h>
#if defined(_WIN32)
#  include <windows.h>
#endif

#include "os/os.h"
#include "os/utf8.h"

namespace trqlogd {

using trq::os::Char;

namespace {

Char AsciiUpper(Char c) { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 'a' + 'A') : c; }

bool EqualsAscii(const Char* text, size_t length, const char* ascii) {
  size_t i = 0;
  for (; i < length && ascii[i] != 0; ++i) {
    if (AsciiUpper(text[i]) != static_cast<Char>(ascii[i])) return false;
  }
  return i == length && ascii[i] == 0;
}

// True when Windows takes the name for a device: the part before the first
// dot, without the spaces at its end, is a device's name.
bool IsWindowsDeviceName(const Char* name, size_t length) {
  size_t base = 0;
  while (base < length && name[base] != '.') ++base;
  while (base > 0 && name[base - 1] == ' ') --base;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsAscii(name, base, device)) return true;
  }
  if (base != 4) return false;
  Char digit = name[3];
  bool numbered = (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  return numbered && (EqualsAscii(name, 3, "COM") || EqualsAscii(name, 3, "LPT"));
}

}  // namespace

bool CheckLogName(const char* name, size_t length, NameRules rules, Refusal* why) {
  if (length == 0) {
    *why = Refusal::kNameEmpty;
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      *why = Refusal::kNameControl;
      return false;
    }
  }
  // The characters below are ASCII, which every code page the product uses
  // keeps as themselves; in double-byte code pages the trail byte of a
  // character may equal one of them, so they are looked for in the UTF-16
  // form, not in the bytes.
  Char wide[16];
  size_t units = trq::os::AnsiToWide(name, length, wide, 16);
  char back[32];
  size_t back_length = trq::os::WideToAnsi(wide, units, back, sizeof back);
  if (back_length != length || memcmp(back, name, length) != 0) {
    *why = Refusal::kNameCodePage;
    return false;
  }
  for (size_t i = 0; i < units; ++i) {
    Char c = wide[i];
    // The C1 controls (U+0080 to U+009F), which a single-byte code page
    // such as 1252 gives for bytes it leaves undefined (0x81, 0x8D, ...):
    // controls all the same, refused as the C0 ones above.
    if (c >= 0x80 && c <= 0x9F) {
      *why = Refusal::kNameControl;
      return false;
    }
    if (c == '/' || c == '\\') {
      *why = Refusal::kNameSeparator;
      return false;
    }
    if (c == ':') {
      *why = Refusal::kNameColon;
      return false;
    }
    if (c == '*' || c == '?') {
      *why = Refusal::kNameWildcard;
      return false;
    }
    if (c == '.' && i + 1 < units && wide[i + 1] == '.') {
      *why = Refusal::kNameDots;
      return false;
    }
    if (rules == NameRules::kWindows && (c == '<' || c == '>' || c == '"' || c == '|')) {
      *why = Refusal::kNameForbidden;
      return false;
    }
  }
  // "." alone names the directory above the log's own as its directory.
  if (units == 1 && wide[0] == '.') {
    *why = Refusal::kNameDots;
    return false;
  }
  if (rules == NameRules::kCommon) return true;
  if (wide[units - 1] == '.' || wide[units - 1] == ' ') {
    *why = Refusal::kNameTrailing;
    return false;
  }
  if (IsWindowsDeviceName(wide, units)) {
    *why = Refusal::kNameReserved;
    return false;
  }
  return true;
}

std::string LogNameForPath(const std::string& name) {
  Char wide[16];
  size_t units = trq::os::AnsiToWide(name.data(), name.size(), wide, 16);
  return trq::utf8::Utf16ToUtf8(wide, units);
}

#if defined(_WIN32)
namespace {

// `text` in upper case character by character, without regard to a
// language, as the file system compares names (LCMAP_UPPERCASE without
// LCMAP_LINGUISTIC_CASING: 'ß' stays itself, 'i' becomes 'I', never a
// dotted one). One unit gives one unit, so the length stays.
std::wstring FileSystemUpper(const wchar_t* text, size_t length) {
  std::wstring upper(length, L'\0');
  if (length == 0) return upper;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text, static_cast<int>(length), &upper[0],
                        static_cast<int>(length), nullptr, nullptr, 0);
  if (n <= 0) return std::wstring(text, length);
  upper.resize(static_cast<size_t>(n));
  return upper;
}

std::wstring FromUtf8(const char* text, size_t length) {
  std::wstring wide;
  int n = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), &wide[0], n);
  return wide;
}

}  // namespace
#endif

std::string LogKey(const std::string& name) {
#if defined(_WIN32)
  Char wide[16];
  size_t units = trq::os::AnsiToWide(name.data(), name.size(), wide, 16);
  const std::wstring upper = FileSystemUpper(reinterpret_cast<const wchar_t*>(wide), units);
  return trq::utf8::Utf16ToUtf8(reinterpret_cast<const Char*>(upper.data()), upper.size());
#else
  return name;
#endif
}

bool SameNameIgnoringCase(const char* a, const char* b, size_t length) {
  if (memcmp(a, b, length) == 0) return true;
#if defined(_WIN32)
  const std::wstring wide_a = FromUtf8(a, length), wide_b = FromUtf8(b, length);
  return FileSystemUpper(wide_a.data(), wide_a.size()) == FileSystemUpper(wide_b.data(), wide_b.size());
#else
  for (size_t i = 0; i < length; ++i) {
    if (AsciiUpper(static_cast<unsigned char>(a[i])) != AsciiUpper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
#endif
}

}  // namespace trqlogd
