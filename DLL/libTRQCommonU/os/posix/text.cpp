// The ANSI code page off Windows: the Windows code page that TRQ_ACP names,
// converted with iconv; code page 65001 (the default) with the one UTF-8
// converter.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "os/os.h"
#include "os/test_hooks.h"
#include "os/utf8.h"

namespace trq {
namespace os {
namespace {

constexpr uint32_t kUtf8CodePage = 65001;

// iconv's name of a Windows code page.
std::string IconvName(uint32_t codePage) {
  switch (codePage) {
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 20932: return "EUC-JP";
    case 51932: return "EUC-JP";
    default: return "CP" + std::to_string(codePage);
  }
}

// One thread's pair of conversion descriptors for one code page.
class IconvPair {
 public:
  ~IconvPair() { Close(); }
  // Returns false when iconv does not know the code page.
  bool Open(uint32_t codePage) {
    if (codePage == code_page_) return valid();
    Close();
    code_page_ = codePage;
    std::string name = IconvName(codePage);
    to_ansi_ = iconv_open(name.c_str(), "UTF-16LE");
    to_wide_ = iconv_open("UTF-16LE", name.c_str());
    if (!valid()) Close(), code_page_ = codePage;
    return valid();
  }
  iconv_t to_ansi() const { return to_ansi_; }
  iconv_t to_wide() const { return to_wide_; }

 private:
  bool valid() const { return to_ansi_ != kNone && to_wide_ != kNone; }
  void Close() {
    if (to_ansi_ != kNone) iconv_close(to_ansi_);
    if (to_wide_ != kNone) iconv_close(to_wide_);
    to_ansi_ = to_wide_ = kNone;
    code_page_ = 0;
  }
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  uint32_t code_page_ = 0;
  iconv_t to_ansi_ = kNone;
  iconv_t to_wide_ = kNone;
};

IconvPair& ThreadIconv() {
  thread_local IconvPair pair;
  return pair;
}

uint32_t RequestedCodePage() {
  const char* value = getenv("TRQ_ACP");
  if (value == nullptr || *value == 0) return kUtf8CodePage;
  char* end = nullptr;
  unsigned long n = strtoul(value, &end, 10);
  if (*end != 0 || n == 0 || n > 65535) return kUtf8CodePage;
  return static_cast<uint32_t>(n);
}

// The code page TRQ_ACP asked for when it was last read; 0 until then.
std::atomic<uint32_t> g_requested_code_page{0};

uint32_t KeptRequestedCodePage() {
  uint32_t codePage = g_requested_code_page.load(std::memory_order_relaxed);
  if (codePage == 0) {
    codePage = RequestedCodePage();
    g_requested_code_page.store(codePage, std::memory_order_relaxed);
  }
  return codePage;
}

}  // namespace

uint32_t AnsiCodePage() {
  uint32_t codePage = KeptRequestedCodePage();
  if (codePage == kUtf8CodePage) return codePage;
  return ThreadIconv().Open(codePage) ? codePage : kUtf8CodePage;
}

void RereadAnsiCodePage() { g_requested_code_page.store(0, std::memory_order_relaxed); }

size_t WideToAnsi(const Char* text, size_t length, char* destination, size_t capacity) {
  uint32_t codePage = AnsiCodePage();
  // An unpaired surrogate becomes '?', as a character without a mapping.
  if (codePage == kUtf8CodePage) {
    return utf8::Encode(text, length, destination, capacity, utf8::Unpaired::kQuestionMark);
  }
  iconv_t cd = ThreadIconv().to_ansi();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(const_cast<Char*>(text));
  size_t in_left = length * sizeof(Char);
  char* out = destination;
  size_t out_left = capacity;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;  // E2BIG: the output is full
    // No mapping: the default character for this unit, and on. As on
    // Windows, each half of a surrogate pair gets one.
    if (out_left == 0) break;
    *out++ = '?';
    --out_left;
    size_t skip = in_left < sizeof(Char) ? in_left : sizeof(Char);
    in += skip;
    in_left -= skip;
  }
  return static_cast<size_t>(out - destination);
}

size_t AnsiToWide(const char* text, size_t length, Char* destination, size_t capacity) {
  uint32_t codePage = AnsiCodePage();
  if (codePage == kUtf8CodePage) return utf8::Decode(text, length, destination, capacity);
  iconv_t cd = ThreadIconv().to_wide();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  char* out = reinterpret_cast<char*>(destination);
  size_t out_left = capacity * sizeof(Char);
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;  // E2BIG: the output is full
    if (out_left < sizeof(Char)) break;
    Char replacement = 0xFFFD;
    memcpy(out, &replacement, sizeof replacement);
    out += sizeof(Char);
    out_left -= sizeof(Char);
    ++in;
    --in_left;
  }
  return static_cast<size_t>(out - reinterpret_cast<char*>(destination)) / sizeof(Char);
}

}  // namespace os
}  // namespace trq
