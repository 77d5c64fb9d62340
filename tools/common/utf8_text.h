// UTF-8 of the library's UTF-16 text, for the tools' terminal output and
// files. Header-only: trqlog uses only the library's exported interface.
#ifndef TRQ_TOOLS_UTF8_TEXT_H_
#define TRQ_TOOLS_UTF8_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "TRQCommon.h"

namespace trq_tools {

// The UTF-8 form of `length` UTF-16 units; an unpaired surrogate becomes
// U+FFFD.
inline std::string Utf16ToUtf8(const TRQ_WCHAR* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = static_cast<uint16_t>(text[i]);
    uint32_t next = i + 1 < length ? static_cast<uint16_t>(text[i + 1]) : 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_UTF8_TEXT_H_
