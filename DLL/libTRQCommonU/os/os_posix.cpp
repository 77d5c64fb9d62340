// The platform layer on POSIX systems.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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

// ---- Executable path -------------------------------------------------------------

// The UTF-16 form of UTF-8 text; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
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
    bool ok = extra < 4 && extra < in.size() - i;
    for (size_t k = 1; ok && k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(in[i + k]);
      ok = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

size_t RealExecutablePath(Char* destination, size_t capacity) {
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
  std::u16string wide = Utf8ToUtf16(path);
  size_t n = wide.size() < capacity ? wide.size() : capacity;
  for (size_t i = 0; i < n; ++i) destination[i] = wide[i];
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

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace os
}  // namespace trq

// ============================================================================
// Time: clocks and broken-down time
// ============================================================================

// (time stamps)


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
  std::string out;
  for (size_t i = 0; text != nullptr && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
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


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


