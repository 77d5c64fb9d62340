#include "log_name.h"

#include <string.h>

#include "os/os.h"
#include "text_path.h"

namespace trqlogd {

using trq::os::Char;

bool CheckLogName(const char* name, size_t length, Refusal* why) {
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
  }
  // "." alone names the directory above the log's own as its directory.
  if (units == 1 && wide[0] == '.') {
    *why = Refusal::kNameDots;
    return false;
  }
  return true;
}

std::string LogNameForPath(const std::string& name) {
  Char wide[16];
  size_t units = trq::os::AnsiToWide(name.data(), name.size(), wide, 16);
  return Utf16ToUtf8(wide, units);
}

}  // namespace trqlogd
