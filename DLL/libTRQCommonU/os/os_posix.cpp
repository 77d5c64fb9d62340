// The platform layer on POSIX systems.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <errno.h>
#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "os.h"

namespace trq {
namespace os {
namespace {

// ---- Thread-local slot -------------------------------------------------------

// The key whose destructor runs the thread-end step of the library. pthread
// clears a thread's value before calling the destructor, so the destructor
// puts it back for OnThreadDetach to find, and clears it if that did not.
pthread_key_t g_detach_key;

void ThreadEnds(void* value) {
  pthread_setspecific(g_detach_key, value);
  OnThreadDetach();
  if (pthread_getspecific(g_detach_key) != nullptr) pthread_setspecific(g_detach_key, nullptr);
}

bool RealTlsSet(TlsSlot slot, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

// ---- Heap ----------------------------------------------------------------------

void* RealHeapAllocZeroed(size_t size) { return calloc(1, size == 0 ? 1 : size); }
void RealHeapFree(void* block) { free(block); }

// ---- UTF-8, the text of paths, terminals and code page 65001 --------------------

// Encodes UTF-16 as UTF-8, whole characters only, at most `capacity` bytes;
// an unpaired surrogate becomes `unpaired` ('?' as the code-page conversion
// gives it; the terminal's message box shows U+FFFD).
size_t EncodeUtf8(const Char* in, size_t length, char* out, size_t capacity, uint32_t unpaired = '?') {
  size_t n = 0;
  size_t i = 0;
  // Log lines are mostly ASCII: copy that part without the general steps,
  // eight units at a time while none of them is above 0x7F.
  const size_t ascii = length < capacity ? length : capacity;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= ascii; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(units, units));
  }
#endif
  for (; i < ascii && in[i] < 0x80; ++i) out[i] = static_cast<char>(in[i]);
  n = i;
  while (i < length) {
    uint32_t cp = in[i];
    size_t units = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      units = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = unpaired;
    }
    size_t bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (capacity - n < bytes) break;
    if (bytes == 1) {
      out[n++] = static_cast<char>(cp);
    } else {
      static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      out[n] = static_cast<char>(kLead[bytes] | (cp >> (6 * (bytes - 1))));
      for (size_t k = 1; k < bytes; ++k) out[n + k] = static_cast<char>(0x80 | ((cp >> (6 * (bytes - 1 - k))) & 0x3F));
      n += bytes;
    }
    i += units;
  }
  return n;
}

// Decodes UTF-8 into at most `capacity` UTF-16 units, whole characters only;
// a malformed sequence becomes U+FFFD. `*consumed` receives the bytes used.
size_t DecodeUtf8(const char* in, size_t length, Char* out, size_t capacity, size_t* consumed = nullptr) {
  size_t i = 0;
  size_t n = 0;
  while (i < length) {
    unsigned char lead = static_cast<unsigned char>(in[i]);
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      extra = 0, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07;
    } else {
      extra = 4, cp = 0;  // never valid
    }
    bool ok = extra < 4 && extra < length - i;
    for (size_t k = 1; ok && k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(in[i + k]);
      ok = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      cp = 0xFFFD;
      extra = 0;
    }
    size_t units = cp >= 0x10000 ? 2 : 1;
    if (capacity - n < units) break;
    if (units == 2) {
      cp -= 0x10000;
      out[n++] = static_cast<Char>(0xD800 + (cp >> 10));
      out[n++] = static_cast<Char>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<Char>(cp);
    }
    i += extra + 1;
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

// ---- Executable path -------------------------------------------------------------

// The executable's path as the system links it. A process's executable
// never changes (exec replaces the whole image), so it is read once: the log
// writers ask for it on every line, and the link costs a path walk each time.
std::string ReadExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) {
      path.clear();
      break;
    }
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  return path;
}

// The link's UTF-16 form, decoded once as well.
std::u16string ExecutablePathOnce() {
  const std::string link = ReadExecutableLink();
  std::u16string path(link.size(), u'\0');  // never more units than bytes
  path.resize(DecodeUtf8(link.data(), link.size(), &path[0], path.size()));
  return path;
}

size_t RealExecutablePath(Char* destination, size_t capacity) {
  static const std::u16string path = ExecutablePathOnce();
  // Whole characters only, as the decoding of a cut would give them.
  size_t n = path.size() < capacity ? path.size() : capacity;
  if (n < path.size() && n > 0 && path[n - 1] >= 0xD800 && path[n - 1] <= 0xDBFF) --n;
  if (n != 0) memcpy(destination, path.data(), n * sizeof(Char));
  if (n < capacity) destination[n] = 0;
  return n;
}

constexpr Pieces kRealPieces = {RealHeapAllocZeroed, RealHeapFree, RealTlsSet, RealExecutablePath};
Pieces g_pieces = kRealPieces;

// ---- Library entry ---------------------------------------------------------------

__attribute__((constructor)) void LibraryLoaded() {
  // There is no way to fail a load here; without a slot the library still
  // works and records no failures.
  OnProcessAttach();
}

__attribute__((destructor)) void LibraryUnloaded() { OnProcessDetach(); }

}  // namespace

Pieces& pieces() { return g_pieces; }
const Pieces& real_pieces() { return kRealPieces; }

TlsSlot TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, ThreadEnds) != 0) return kInvalidTlsSlot;
  g_detach_key = key;
  return static_cast<TlsSlot>(key);
}

void TlsFree(TlsSlot slot) { pthread_key_delete(static_cast<pthread_key_t>(slot)); }

void* TlsGet(TlsSlot slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

namespace {
// The process id, kept after the first call (the log writers put it in every
// line, and getpid is a system call); a forked child forgets it.
std::atomic<uint32_t> g_process_id{0};
void ForgetProcessId() { g_process_id.store(0, std::memory_order_relaxed); }
}  // namespace

uint32_t ProcessId() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetProcessId);
  (void)registered;
  uint32_t id = g_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<uint32_t>(getpid());
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace os
}  // namespace trq

// ============================================================================
// Time: clocks and broken-down time
// ============================================================================

// (time stamps)
#include <time.h>

namespace trq {
namespace os {
namespace {

int32_t RealCurrentTime() { return static_cast<int32_t>(static_cast<uint32_t>(time(nullptr))); }

void RealCurrentLocalClock(LocalClock* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) local = tm{};
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  out->millisecond = static_cast<int>(now.tv_nsec / 1000000);
}

constexpr TimePieces kRealTimePieces = {RealCurrentTime, RealCurrentLocalClock};
TimePieces g_time_pieces = kRealTimePieces;

}  // namespace

TimePieces& time_pieces() { return g_time_pieces; }
const TimePieces& real_time_pieces() { return kRealTimePieces; }

// localtime_r and gmtime_r rather than localtime and gmtime: their results
// are the caller's, so threads do not share one record.
bool LocalTime(int32_t value, tm* out) {
  time_t seconds = value;
  return localtime_r(&seconds, out) != nullptr;
}

bool UtcTime(int32_t value, tm* out) {
  time_t seconds = value;
  return gmtime_r(&seconds, out) != nullptr;
}

bool LocalZoneKey(char* key, size_t capacity) {
  // An unset TZ (the zone file) and an empty one (UTC) differ: the first
  // character tells them apart.
  const char* zone = getenv("TZ");
  const size_t length = zone == nullptr ? 0 : strlen(zone);
  if (capacity < length + 2) return false;
  key[0] = zone == nullptr ? '-' : '=';
  if (length != 0) memcpy(key + 1, zone, length);
  key[length + 1] = 0;
  return true;
}

int32_t LocalTimeToValue(const tm& local) {
  tm fields{};
  fields.tm_sec = local.tm_sec;
  fields.tm_min = local.tm_min;
  fields.tm_hour = local.tm_hour;
  fields.tm_mday = local.tm_mday;
  fields.tm_mon = local.tm_mon;
  fields.tm_year = local.tm_year;
  fields.tm_isdst = -1;
  time_t value = mktime(&fields);
  // time_t is wider than the library's values here; what a 32-bit time_t
  // could not hold fails as it would there.
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace os
}  // namespace trq


// ============================================================================
// Registry store and message box
// ============================================================================

// (registry, directories, error dialog)

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace trq {
namespace os {
namespace {

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const Char* text) {
  size_t length = 0;
  while (text != nullptr && text[length] != 0) ++length;
  std::string out(length * 3, '\0');  // at most 3 bytes per unit
  out.resize(EncodeUtf8(text, length, &out[0], out.size(), 0xFFFD));
  return out;
}

struct Button {
  unsigned int id;
  const char* label;
};

// The buttons of a box type, in Windows' order; count 0 for a type Windows
// refuses.
size_t ButtonsOf(unsigned int type, const Button** buttons) {
  static const Button kOk[] = {{IDOK, "OK"}};
  static const Button kOkCancel[] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
  static const Button kAbortRetryIgnore[] = {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
  static const Button kYesNoCancel[] = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
  static const Button kYesNo[] = {{IDYES, "Yes"}, {IDNO, "No"}};
  static const Button kRetryCancel[] = {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
  static const Button kCancelTryContinue[] = {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "Try Again"},
                                              {IDCONTINUE, "Continue"}};
  struct Set {
    const Button* buttons;
    size_t count;
  };
  static const Set kSets[] = {{kOk, 1}, {kOkCancel, 2}, {kAbortRetryIgnore, 3}, {kYesNoCancel, 3},
                              {kYesNo, 2}, {kRetryCancel, 2}, {kCancelTryContinue, 3}};
  unsigned int index = type & MB_TYPEMASK;
  if (index >= sizeof kSets / sizeof kSets[0]) return 0;
  *buttons = kSets[index].buttons;
  return kSets[index].count;
}

// Windows takes the first button when the named default does not exist.
size_t DefaultIndex(unsigned int type, size_t count) {
  size_t index = (type & MB_DEFMASK) >> 8;
  return index < count ? index : 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Asks on the terminal: the box, then the buttons by number; Enter (or end
// of input) takes the default. Returns 0 when there is no terminal.
unsigned int AskOnTerminal(const Char* text, const Char* caption, unsigned int type) {
  const Button* buttons = nullptr;
  size_t count = ButtonsOf(type, &buttons);
  if (count == 0) return 0;
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return 0;
  size_t chosen = DefaultIndex(type, count);
  std::string prompt = Utf16ToUtf8(caption) + "\n" + Utf16ToUtf8(text) + "\n";
  for (size_t i = 0; i < count; ++i) {
    prompt += "[" + std::to_string(i + 1) + "] " + buttons[i].label + (i == chosen ? " (default)" : "") + "  ";
  }
  prompt += "\n> ";
  for (bool asked = WriteAll(tty, prompt); asked;) {
    char line[64];
    ssize_t n = read(tty, line, sizeof line - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || line[0] == '\n') break;
    line[n] = 0;
    long pick = strtol(line, nullptr, 10);
    if (pick >= 1 && static_cast<size_t>(pick) <= count) {
      chosen = static_cast<size_t>(pick - 1);
      break;
    }
    asked = WriteAll(tty, "> ");
  }
  close(tty);
  return buttons[chosen].id;
}

}  // namespace

unsigned int WriteMessageBox(int fd, const Char* text, const Char* caption, unsigned int type) {
  const Button* buttons = nullptr;
  size_t count = ButtonsOf(type, &buttons);
  if (count == 0) return 0;
  if (!WriteAll(fd, Utf16ToUtf8(caption) + "\n" + Utf16ToUtf8(text) + "\n")) return 0;
  return buttons[DefaultIndex(type, count)].id;
}

unsigned int ConsoleMessageBox(const Char* text, const Char* caption, unsigned int type) {
  const char* mode = getenv("TRQ_MSGBOX");
  if (mode != nullptr && strcmp(mode, "tty") == 0) {
    unsigned int answer = AskOnTerminal(text, caption, type);
    if (answer != 0) return answer;
  }
  return WriteMessageBox(2, text, caption, type);
}

}  // namespace os
}  // namespace trq


// ============================================================================
// ANSI code page and sockets
// ============================================================================

// (log writing)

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
  if (codePage == kUtf8CodePage) return EncodeUtf8(text, length, destination, capacity);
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
  if (codePage == kUtf8CodePage) return DecodeUtf8(text, length, destination, capacity);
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

namespace {

// Looks `name` up in a services(5)-format file: "name port/protocol aliases".
uint16_t LookupInServicesFile(const char* path, const char* name, const char* protocol) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return 0;
  char line[1024];
  uint16_t found = 0;
  while (found == 0 && fgets(line, sizeof line, file) != nullptr) {
    if (char* hash = strchr(line, '#')) *hash = 0;
    char* save = nullptr;
    char* service = strtok_r(line, " \t\r\n", &save);
    char* port_proto = strtok_r(nullptr, " \t\r\n", &save);
    if (service == nullptr || port_proto == nullptr) continue;
    char* slash = strchr(port_proto, '/');
    if (slash == nullptr || strcmp(slash + 1, protocol) != 0) continue;
    *slash = 0;
    char* end = nullptr;
    unsigned long port = strtoul(port_proto, &end, 10);
    if (*end != 0 || port == 0 || port > 65535) continue;
    bool match = strcmp(service, name) == 0;
    for (char* alias; !match && (alias = strtok_r(nullptr, " \t\r\n", &save)) != nullptr;) match = strcmp(alias, name) == 0;
    if (match) found = htons(static_cast<uint16_t>(port));
  }
  fclose(file);
  return found;
}

}  // namespace

uint16_t LookupServicePort(const char* name, const char* protocol) {
  if (const char* file = getenv("TRQ_SERVICES"); file != nullptr && *file != 0) {
    if (uint16_t port = LookupInServicesFile(file, name, protocol)) return port;
  }
  struct servent entry;
  struct servent* result = nullptr;
  char buffer[4096];
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr) return 0;
  return static_cast<uint16_t>(result->s_port);
}

}  // namespace os
}  // namespace trq

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

namespace trq {
namespace os {
namespace {

struct ErrnoToWsa {
  int errno_value;
  uint32_t wsa;
};

// errno values and the Windows Sockets numbers that the same failure gets
// on Windows. EPIPE has no counterpart there: a send to a peer that has gone
// fails with a reset connection.
constexpr ErrnoToWsa kErrnoToWsa[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},        {EFAULT, 10014},
    {EINVAL, 10022},          {EMFILE, 10024},          {ENFILE, 10024},        {EAGAIN, 10035},
    {EINPROGRESS, 10036},     {EALREADY, 10037},        {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},      {EPFNOSUPPORT, 10046},  {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},      {ENETUNREACH, 10051},
    {ENETRESET, 10052},       {ECONNABORTED, 10053},    {ECONNRESET, 10054},    {EPIPE, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},          {EISCONN, 10056},       {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
};

int ToFd(Socket socket) { return socket == kInvalidSocket ? -1 : static_cast<int>(socket); }

// Start-ups not yet balanced by a clean-up: the stand-in keeps the Windows
// rule that a clean-up needs a start-up.
std::atomic<int> g_startups{0};

uint32_t RealSocketStartup(uint16_t version, uint16_t* granted) {
  // Windows grants the version asked for when it is 1.1 or later up to 2.2;
  // the transport only ever asks for 1.1.
  if (granted != nullptr) *granted = version;
  g_startups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint32_t RealSocketCleanup() {
  int n = g_startups.load(std::memory_order_relaxed);
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0 ? 0 : kWsaNotInitialised;
}

uint32_t RealOpenStreamSocket(Socket* socket_out) {
  *socket_out = kInvalidSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WsaErrorFromErrno(errno);
  *socket_out = static_cast<Socket>(fd);
  return 0;
}

uint32_t RealConnectSocket(Socket socket, uint32_t address, uint16_t port) {
  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = port;
  peer.sin_addr.s_addr = address;
  for (;;) {
    if (::connect(ToFd(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
    if (errno != EINTR) return WsaErrorFromErrno(errno);
    // An interrupted connect goes on in the background; wait for it.
    pollfd p = {ToFd(socket), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(ToFd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return WsaErrorFromErrno(errno);
    return error == 0 ? 0 : WsaErrorFromErrno(error);
  }
}

long RealSendSocket(Socket socket, const void* data, size_t size, uint32_t* error) {
  if (socket == kInvalidSocket) {
    *error = kWsaNotSocket;
    return -1;
  }
  ssize_t n = ::send(ToFd(socket), data, size, MSG_NOSIGNAL);
  if (n < 0) {
    *error = WsaErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(n);
}

uint32_t RealCloseSocket(Socket socket) {
  if (socket == kInvalidSocket) return kWsaNotSocket;
  // close() releases the descriptor even when it reports EINTR; never retry.
  if (::close(ToFd(socket)) != 0 && errno != EINTR) return WsaErrorFromErrno(errno);
  return 0;
}

bool RealSocketPeerGone(Socket socket) {
  if (socket == kInvalidSocket) return false;
  // One look that never waits: the end of the stream or an error means the
  // peer has gone; nothing to read (or bytes the peer should not send) means
  // it is there.
  char byte;
  ssize_t n = ::recv(ToFd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

constexpr SocketPieces kRealSocketPieces = {RealSocketStartup, RealSocketCleanup, RealOpenStreamSocket,
                                            RealConnectSocket, RealSendSocket,    RealCloseSocket,
                                            RealSocketPeerGone};
SocketPieces g_socket_pieces = kRealSocketPieces;

}  // namespace

uint32_t WsaErrorFromErrno(int errnoValue) {
  for (const ErrnoToWsa& row : kErrnoToWsa) {
    if (row.errno_value == errnoValue) return row.wsa;
  }
  return kWsaSyscallFailure;
}

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

SocketPieces& socket_pieces() { return g_socket_pieces; }
const SocketPieces& real_socket_pieces() { return kRealSocketPieces; }

}  // namespace os
}  // namespace trq


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace trq {
namespace os {
namespace {

// A UTF-16 path as the file system takes it: UTF-8, '\' read as '/'.
std::string NativePath(const Char* path) {
  size_t length = 0;
  while (path[length] != 0) ++length;
  std::string out(length * 3, '\0');
  out.resize(EncodeUtf8(path, length, &out[0], out.size()));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Char FoldCase(Char c) { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 'a' + 'A') : c; }

// Windows' wildcard match: '*' any run, '?' any one character, letters
// compared without case (ASCII letters; other characters exactly). Short
// 8.3 names, which Windows also matches, do not exist here.
bool WildcardMatch(const Char* pattern, const Char* name) {
  const Char* star = nullptr;  // the last '*' seen, to backtrack to
  const Char* resume = nullptr;
  while (*name != 0) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != 0 && (*pattern == '?' || FoldCase(*pattern) == FoldCase(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace

struct FindState {
  DIR* dir = nullptr;
  std::string directory;     // with its trailing '/'
  std::u16string pattern;    // the file-name part
};

namespace {

// Reads entries until one matches; fills `entry` with it.
bool NextMatch(FindState* state, FindEntry* entry) {
  while (struct dirent* d = readdir(state->dir)) {
    size_t length = strlen(d->d_name);
    size_t consumed = 0;
    size_t n = DecodeUtf8(d->d_name, length, entry->name, 259, &consumed);
    if (consumed != length) continue;  // longer than a Windows name can be
    entry->name[n] = 0;
    if (!WildcardMatch(reinterpret_cast<const Char*>(state->pattern.c_str()), entry->name)) continue;
    struct stat st;
    std::string full = state->directory + d->d_name;
    // A link counts as what it points to, as on Windows; one that points
    // nowhere is listed as a file (opening it fails later).
    entry->is_directory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return true;
  }
  return false;
}

}  // namespace

FindState* FindFirst(const Char* pattern, FindEntry* entry) {
  size_t length = 0;
  while (pattern[length] != 0) ++length;
  size_t cut = length;
  while (cut > 0 && pattern[cut - 1] != '\\' && pattern[cut - 1] != '/') --cut;
  auto* state = new (std::nothrow) FindState;
  if (state == nullptr) return nullptr;
  state->pattern.assign(reinterpret_cast<const char16_t*>(pattern) + cut, length - cut);
  std::u16string directory(reinterpret_cast<const char16_t*>(pattern), cut);
  state->directory = cut == 0 ? std::string("./") : NativePath(reinterpret_cast<const Char*>(directory.c_str()));
  state->dir = opendir(state->directory.c_str());
  if (state->dir == nullptr || !NextMatch(state, entry)) {
    FindClose(state);
    return nullptr;
  }
  return state;
}

bool FindNext(FindState* state, FindEntry* entry) { return state != nullptr && NextMatch(state, entry); }

void FindClose(FindState* state) {
  if (state == nullptr) return;
  if (state->dir != nullptr) closedir(state->dir);
  delete state;
}

struct ReadFile {
  int fd = -1;
};

struct ReadMapping {
  int fd = -1;     // the file's descriptor, owned by its ReadFile
  size_t size = 0;  // the file's size when the mapping was made
};

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

ReadFile* RealOpenReadFile(const Char* path) {
  int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // Windows refuses to open a directory as a file; so do we.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  auto* file = new (std::nothrow) ReadFile;
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  return file;
}

ReadMapping* RealCreateReadMapping(ReadFile* file, MappingFailure* failure) {
  *failure = MappingFailure::kOther;
  struct stat st;
  if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_size == 0) {
    *failure = MappingFailure::kEmptyFile;
    return nullptr;
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) return nullptr;
  auto* mapping = new (std::nothrow) ReadMapping;
  if (mapping == nullptr) return nullptr;
  mapping->fd = file->fd;
  mapping->size = static_cast<size_t>(st.st_size);
  *failure = MappingFailure::kNone;
  return mapping;
}

bool RealReadFileSize(ReadFile* file, uint64_t* size) {
  struct stat st;
  if (file == nullptr || fstat(file->fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The view sits in one anonymous private region: a header page that keeps
// the region's length for UnmapView, the file's bytes in the pages after
// it, and at least one spare byte after the file's last byte, so that a
// last line without a line end can be terminated in place even when the
// file fills its last page exactly.
//
// The bytes are read into the region (pread), not mapped from the file: a
// page mapped from a file that another process truncates or replaces later
// raises SIGBUS when touched, which would kill the application for what
// another process did. Read, the view is private memory from the start and
// no later change of the file reaches it. The cost is the copy, which a
// copy-on-write mapping pays as well: the reader writes into nearly every
// page of the view when it cuts the lines (bench/log_read_bench.cpp puts
// the two side by side). A file that shrank since the mapping was made
// gives the bytes that are still there.
View RealMapCopyOnWriteView(ReadMapping* mapping) {
  View view;
  if (mapping == nullptr) return view;
  size_t page = PageSize();
  size_t body = (mapping->size / page + 1) * page;  // the file and >= 1 spare byte
  size_t total = page + body;
  void* region = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return view;
  char* data = static_cast<char*>(region) + page;
  size_t have = 0;
  while (have < mapping->size) {
    ssize_t n = pread(mapping->fd, data + have, mapping->size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      munmap(region, total);
      return view;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  memcpy(region, &total, sizeof total);
  view.data = data;
  view.size = have;
  view.capacity = body;
  return view;
}

void* RealHeapResize(void* block, size_t size) { return realloc(block, size == 0 ? 1 : size); }

constexpr FilePieces kRealFilePieces = {RealOpenReadFile, RealCreateReadMapping, RealReadFileSize,
                                        RealMapCopyOnWriteView, RealHeapResize};
FilePieces g_file_pieces = kRealFilePieces;

}  // namespace

FilePieces& file_pieces() { return g_file_pieces; }
const FilePieces& real_file_pieces() { return kRealFilePieces; }

void CloseReadFile(ReadFile* file) {
  if (file == nullptr) return;
  close(file->fd);
  delete file;
}

void CloseReadMapping(ReadMapping* mapping) { delete mapping; }

void UnmapView(void* data) {
  if (data == nullptr) return;
  char* region = static_cast<char*>(data) - PageSize();
  size_t total;
  memcpy(&total, region, sizeof total);
  munmap(region, total);
}

}  // namespace os
}  // namespace trq
