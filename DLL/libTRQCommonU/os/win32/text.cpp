// The ANSI code page on Windows: the system's conversions for CP_ACP.
#include <limits.h>
#include <string.h>

#include <string>

#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

// The length in bytes of the character that begins at `p` in the ANSI code
// page, so that a cut never splits one.
size_t AnsiCharLength(const char* p, size_t left, UINT codePage) {
  unsigned char lead = static_cast<unsigned char>(*p);
  size_t n = 1;
  if (codePage == CP_UTF8) {
    n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  } else if (IsDBCSLeadByteEx(codePage, lead)) {
    n = 2;
  }
  return n < left ? n : left;
}

}  // namespace

uint32_t AnsiCodePage() { return GetACP(); }
void RereadAnsiCodePage() {}

size_t WideToAnsi(const Char* text, size_t length, char* destination, size_t capacity) {
  if (length == 0 || capacity == 0) return 0;
  int in = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  int out = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = WideCharToMultiByte(CP_ACP, 0, text, in, destination, out, nullptr, nullptr);
  if (n > 0) return static_cast<size_t>(n);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  // It does not fit: convert it whole elsewhere and keep the whole
  // characters that fit.
  int needed = WideCharToMultiByte(CP_ACP, 0, text, in, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return 0;
  std::string all(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, in, &all[0], needed, nullptr, nullptr);
  UINT codePage = GetACP();
  size_t kept = 0;
  while (kept < all.size()) {
    size_t step = AnsiCharLength(&all[kept], all.size() - kept, codePage);
    if (kept + step > capacity) break;
    kept += step;
  }
  memcpy(destination, all.data(), kept);
  return kept;
}

size_t AnsiToWide(const char* text, size_t length, Char* destination, size_t capacity) {
  if (length == 0 || capacity == 0) return 0;
  int in = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  int out = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = MultiByteToWideChar(CP_ACP, 0, text, in, destination, out);
  if (n > 0) return static_cast<size_t>(n);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  int needed = MultiByteToWideChar(CP_ACP, 0, text, in, nullptr, 0);
  if (needed <= 0) return 0;
  std::wstring all(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, in, &all[0], needed);
  size_t kept = capacity < all.size() ? capacity : all.size();
  // Never keep half of a surrogate pair.
  if (kept > 0 && kept < all.size() && all[kept - 1] >= 0xD800 && all[kept - 1] <= 0xDBFF) --kept;
  memcpy(destination, all.data(), kept * sizeof(Char));
  return kept;
}

}  // namespace os
}  // namespace trq
