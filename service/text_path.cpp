#include "text_path.h"

#include <errno.h>
#include <iconv.h>

namespace trqlogd {

std::string Utf16ToUtf8(const TRQ_WCHAR* text, size_t length) {
  // The system's converter does the work; paths are converted only when a
  // file is opened, so opening it per call costs nothing that matters.
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(length * 3 + 4, '\0');
  char* in = reinterpret_cast<char*>(const_cast<TRQ_WCHAR*>(text));
  size_t in_left = length * sizeof(TRQ_WCHAR);
  char* dst = &out[0];
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<size_t>(-1)) break;
    if ((errno != EILSEQ && errno != EINVAL) || out_left == 0) break;
    // An unpaired surrogate: one '?' for the unit, as the code-page
    // conversion does.
    *dst++ = '?';
    --out_left;
    size_t skip = in_left < sizeof(TRQ_WCHAR) ? in_left : sizeof(TRQ_WCHAR);
    in += skip;
    in_left -= skip;
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string DirectoryToPath(const TRQ_WCHAR* text, size_t length) {
  std::string path = Utf16ToUtf8(text, length);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace trqlogd
