// UTF-8 and the library's UTF-16 text, both ways, for the tools' command
// lines, terminal output and files. Header-only: trqlog uses only the
// library's exported interface.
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

// The UTF-16 form of UTF-8 text; a malformed sequence becomes U+FFFD.
inline std::basic_string<TRQ_WCHAR> Utf8ToUtf16(const std::string& in) {
  std::basic_string<TRQ_WCHAR> out;
  for (size_t i = 0; i < in.size();) {
    unsigned char lead = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0xFFFD;
    size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 9;
    if (extra == 0) {
      cp = lead;
    } else if (extra <= 3 && i + extra < in.size()) {
      cp = lead & (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(in[i + k]);
        if ((next & 0xC0) != 0x80) {
          cp = 0xFFFD;
          extra = k - 1;
          break;
        }
        cp = (cp << 6) | (next & 0x3F);
      }
    } else {
      extra = 0;
    }
    i += extra + 1;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<TRQ_WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<TRQ_WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<TRQ_WCHAR>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return out;
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_UTF8_TEXT_H_
