// UTF-8 and the library's UTF-16 text, both ways, for the tools' command
// lines, terminal output and files: the library's one converter (os/utf8.h,
// header-only, since trqlog uses only the library's exported interface),
// with the replacement for text shown to a person.
#ifndef TRQ_TOOLS_UTF8_TEXT_H_
#define TRQ_TOOLS_UTF8_TEXT_H_

#include <stddef.h>

#include <string>

#include "TRQCommon.h"
#include "os/utf8.h"

namespace trq_tools {

// The UTF-8 form of `length` UTF-16 units; an unpaired surrogate becomes
// U+FFFD.
using trq::utf8::Utf16ToUtf8;

// The UTF-16 form of UTF-8 text; a byte at which no well-formed sequence
// starts (an overlong form, an encoded surrogate, a sequence cut short, ...)
// becomes U+FFFD.
inline std::basic_string<TRQ_WCHAR> Utf8ToUtf16(const std::string& in) {
  return trq::utf8::FromUtf8(in.data(), in.size());
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_UTF8_TEXT_H_
