// The platform layer: everything the library needs from the operating system,
// in the shape the units need it. os_win32.cpp implements it with the Win32
// API, os_posix.cpp with POSIX. Nothing outside os/ includes a system header
// of either platform.
//
// Functions that tests must be able to make fail (the heap, for example) are
// reached through the Pieces table: each entry starts out pointing at the real
// implementation, and test/os_pieces.h swaps one for the length of a test.
#ifndef TRQ_OS_OS_H_
#define TRQ_OS_OS_H_

#include <stddef.h>
#include <stdint.h>

#include "TRQCommon.h"

namespace trq {
namespace os {

using Char = TRQ_WCHAR;

// ---- Library lifecycle -----------------------------------------------------
// The platform's library entry (DllMain on Windows; the constructor, the
// destructor and the thread-local key's destructor elsewhere) calls these.
// They are implemented by the error unit, not by the platform layer.

// Runs once when the library is loaded. Returns false to fail the load.
bool OnProcessAttach();
// Runs in a thread that is ending, before its thread-local values are lost.
void OnThreadDetach();
// Runs once when the library is unloaded (or the process ends).
void OnProcessDetach();

// ---- Thread-local slot -----------------------------------------------------

using TlsSlot = uint32_t;
constexpr TlsSlot kInvalidTlsSlot = 0xFFFFFFFFu;

// Allocates a slot whose value starts out null in every thread. Off Windows
// the slot runs OnThreadDetach in each ending thread whose value is not null.
// Returns kInvalidTlsSlot when none is available.
TlsSlot TlsAlloc();
// Frees a slot that TlsAlloc returned.
void TlsFree(TlsSlot slot);
// The calling thread's value of the slot; null when never set.
void* TlsGet(TlsSlot slot);
// Sets the calling thread's value. Returns false on failure. (Replaceable
// piece.)
inline bool TlsSet(TlsSlot slot, void* value);

// ---- Heap --------------------------------------------------------------------

// A zero-filled block of `size` bytes from the process heap, or null.
// Thread-safe. Free it with HeapFree. (Replaceable piece.)
inline void* HeapAllocZeroed(size_t size);
// Frees a block of HeapAllocZeroed; null is ignored. (Replaceable piece.)
inline void HeapFree(void* block);

// ---- Process -------------------------------------------------------------------

// Writes the full path of the process's executable as the platform delivers
// it: at most `capacity` characters, possibly without a terminator when the
// path does not fit. Returns the characters written. Requires capacity > 0.
// (Replaceable piece.)
inline size_t ExecutablePath(Char* destination, size_t capacity);
// The id of the calling process.
uint32_t ProcessId();

// ---- Replaceable pieces --------------------------------------------------------

struct Pieces {
  void* (*heap_alloc_zeroed)(size_t size);
  void (*heap_free)(void* block);
  bool (*tls_set)(TlsSlot slot, void* value);
  size_t (*executable_path)(Char* destination, size_t capacity);
};

// The table that the replaceable functions go through. Tests change entries
// of it (test/os_pieces.h); nothing else does. Both tables are constant-
// initialised, so they are usable before any constructor runs.
Pieces& pieces();
// The real implementations, for tests that wrap them.
const Pieces& real_pieces();

inline void* HeapAllocZeroed(size_t size) { return pieces().heap_alloc_zeroed(size); }
inline void HeapFree(void* block) { pieces().heap_free(block); }
inline bool TlsSet(TlsSlot slot, void* value) { return pieces().tls_set(slot, value); }
inline size_t ExecutablePath(Char* destination, size_t capacity) {
  return pieces().executable_path(destination, capacity);
}

// ============================================================================
// Time: clocks and broken-down time
// ============================================================================

// (time stamps)
//
// Time values are the library's 32-bit seconds since 1970-01-01 00:00:00 UTC;
// every value of that range converts (1901-12-13 20:45:52 to 2038-01-19
// 03:14:07 UTC), negative ones included. Local time is the zone of the
// process: off Windows the C library's (TZ), on Windows the system's zone
// with the rules of the year concerned (under Wine that is the zone that TZ
// names on the host when the process starts). All functions are thread-safe
// and keep no per-thread result: each writes into the caller's record.

// The current local clock, to the millisecond.
struct LocalClock {
  int year;         // e.g. 2018
  int month;        // 1-12
  int day;          // 1-31
  int hour;         // 0-23
  int minute;       // 0-59
  int second;       // 0-59 (60 off Windows in a leap second)
  int millisecond;  // 0-999
};

// Local broken-down time of `value`: every field of `tm` is set (tm_yday
// 0-365, tm_isdst 1 in daylight saving time). Returns false, leaving `out`
// unspecified, when the platform cannot convert the value.
bool LocalTime(int32_t value, tm* out);
// UTC broken-down time of `value` (tm_isdst 0). Returns false, leaving `out`
// unspecified, when the platform cannot convert the value.
bool UtcTime(int32_t value, tm* out);
// The time value of a local broken-down time, as mktime reads it with
// tm_isdst -1: the fields tm_sec, tm_min, tm_hour, tm_mday, tm_mon and
// tm_year are taken out of range as well (day 0 is the last day of the
// previous month, minute -1 the last minute of the previous hour) and the
// platform determines daylight saving; tm_wday, tm_yday and tm_isdst are not
// read. -1 when the platform cannot convert the time or its value lies
// outside the 32-bit range.
int32_t LocalTimeToValue(const tm& local);

// The current time value (wrapped to 32 bits after 2038). (Replaceable
// piece.)
inline int32_t CurrentTime();
// The current local clock. (Replaceable piece.)
inline void CurrentLocalClock(LocalClock* out);

// Replaceable pieces of the clock, for tests that need a fixed time.
struct TimePieces {
  int32_t (*current_time)();
  void (*current_local_clock)(LocalClock* out);
};
TimePieces& time_pieces();
const TimePieces& real_time_pieces();

inline int32_t CurrentTime() { return time_pieces().current_time(); }
inline void CurrentLocalClock(LocalClock* out) { time_pieces().current_local_clock(out); }


// ============================================================================
// Registry store and message box
// ============================================================================

// (registry, directories, error dialog)


// ============================================================================
// ANSI code page and sockets
// ============================================================================

// (log writing)

// -- ANSI code page. The system's ANSI code page: Windows' CP_ACP; off
// Windows the code page that TRQ_ACP names by its Windows number (932, 1252,
// 65001, ...), 65001 (UTF-8) when unset or unknown.

// The Windows number of the ANSI code page in use.
uint32_t AnsiCodePage();

// Converts `length` UTF-16 units to the ANSI code page, writing only whole
// characters and at most `capacity` bytes: a text that does not fit is cut
// before the first character that would not fit whole. A character without a
// mapping becomes '?', an unpaired surrogate too. Writes no terminator.
// Returns the bytes written. Thread-safe.
size_t WideToAnsi(const Char* text, size_t length, char* destination, size_t capacity);

// Converts `length` ANSI bytes to UTF-16, writing only whole characters and
// at most `capacity` units. A byte sequence that is not a character of the
// code page becomes U+FFFD. Writes no terminator. Returns the units written.
// Thread-safe.
size_t AnsiToWide(const char* text, size_t length, Char* destination, size_t capacity);

// -- Services database.

// The port of service `name` with protocol `protocol` as the services
// database gives it: in network byte order, 0 when the name is not
// registered. Off Windows the services(5)-format file that TRQ_SERVICES
// names is consulted first, then the system's database. On Windows the
// socket library must have been started.
uint16_t LookupServicePort(const char* name, const char* protocol);


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_OS_H_
