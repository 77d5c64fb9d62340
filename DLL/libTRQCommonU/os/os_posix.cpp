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


// ============================================================================
// ANSI code page and sockets
// ============================================================================

// (log writing)


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


