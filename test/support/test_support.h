// Helpers shared by the tests: UTF-16 text from and to plain strings.
#ifndef TRQ_TEST_SUPPORT_TEST_SUPPORT_H_
#define TRQ_TEST_SUPPORT_TEST_SUPPORT_H_

#include <string>

#include "TRQCommon.h"

namespace trq_test {

using Char = TRQ_WCHAR;
using Text = std::basic_string<Char>;

// UTF-16 text of a narrow string whose bytes are taken as Latin-1 (tests use
// ASCII).
inline Text W(const std::string& narrow) {
  Text out;
  for (unsigned char c : narrow) out.push_back(static_cast<Char>(c));
  return out;
}

// The narrow form of UTF-16 text up to its terminator or `limit` characters;
// characters above 0xFF become '?'.
inline std::string N(const Char* text, size_t limit = std::string::npos) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < limit && text[i] != 0; ++i) out.push_back(text[i] < 0x100 ? static_cast<char>(text[i]) : '?');
  return out;
}
inline std::string N(const Text& text) { return N(text.c_str(), text.size()); }

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_TEST_SUPPORT_H_
