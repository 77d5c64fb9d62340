#include "text_path.h"

#include "os/utf8.h"

namespace trqlogd {

std::string Utf16ToUtf8(const TRQ_WCHAR* text, size_t length) {
  // Paths take '?' for an unpaired surrogate, as the code-page conversion
  // gives it, so a directory keeps the name it had.
  return trq::utf8::ToUtf8(text, length, trq::utf8::Unpaired::kQuestionMark);
}

}  // namespace trqlogd
