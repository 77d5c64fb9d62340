// The platform layer: everything the library needs from the operating system,
// in the shape the units need it. This header is the one contract; each
// concept below has its two implementations side by side, written to this
// text: os/win32/<concept>.cpp with the Win32 API and os/posix/<concept>.cpp
// with POSIX (thread, heap, process, time, text, net, file, dialog; the
// registry store off Windows is os/posix/registry.cpp, a SQLite database).
// Nothing outside os/ includes a system header of either platform. What only
// the registry tool and the tests use is in os/store_tools.h, what only the
// tests use in os/test_hooks.h; the one UTF-8 converter, which the service
// and the tools use too, is os/utf8.h.
//
// Unless a function says otherwise it is thread-safe, keeps nothing of its
// arguments after it returns, and reports failure only through its result.
//
// Replaceable pieces. Functions that tests must be able to make fail (the
// heap, a socket's send, ...) are reached through one table per concept,
// named for what it replaces (HeapPieces, SocketPieces, ...). Each table
// starts out pointing at the real implementations, is constant-initialised
// (so usable before any constructor runs), and is reached through
// <concept>_pieces(); real_<concept>_pieces() gives the real implementations
// for tests that wrap them. Only tests change a table (test/os_pieces.h),
// and only while no other thread uses it.
#ifndef TRQ_OS_OS_H_
#define TRQ_OS_OS_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "TRQCommon.h"

namespace trq {
namespace os {

using Char = TRQ_WCHAR;

// ---- Library lifecycle ----------------------------------------------------------
// The platform's library entry (os/win32/thread.cpp: DllMain, or a TLS
// callback in a program linked with the static library; os/posix/thread.cpp:
// the constructor, the destructor and the thread-local key's destructor)
// calls these. They are implemented by the error unit, not by the platform
// layer.

// Runs once when the library is loaded. Returns false to fail the load.
bool OnProcessAttach();
// Runs in a thread that is ending, before its thread-local values are lost.
void OnThreadDetach();
// Runs once when the library is unloaded (or the process ends).
void OnProcessDetach();

// ---- Thread-local slot ----------------------------------------------------------
// os/win32/thread.cpp, os/posix/thread.cpp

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

struct ThreadPieces {
  bool (*tls_set)(TlsSlot slot, void* value);
};
ThreadPieces& thread_pieces();
const ThreadPieces& real_thread_pieces();

inline bool TlsSet(TlsSlot slot, void* value) { return thread_pieces().tls_set(slot, value); }

// ---- Heap -----------------------------------------------------------------------
// os/win32/heap.cpp, os/posix/heap.cpp

// A zero-filled block of `size` bytes from the process heap, or null.
// Thread-safe. Free it with HeapFree. (Replaceable piece.)
inline void* HeapAllocZeroed(size_t size);
// Frees a block of HeapAllocZeroed; null is ignored. (Replaceable piece.)
inline void HeapFree(void* block);
// Resizes a block of HeapAllocZeroed to `size` bytes, keeping its contents
// up to the smaller size; bytes beyond the old size are not zeroed. Returns
// the new block, or null with the old block untouched. A null block is
// allocated. Thread-safe. (Replaceable piece.)
inline void* HeapResize(void* block, size_t size);

struct HeapPieces {
  void* (*heap_alloc_zeroed)(size_t size);
  void (*heap_free)(void* block);
  void* (*heap_resize)(void* block, size_t size);
};
HeapPieces& heap_pieces();
const HeapPieces& real_heap_pieces();

inline void* HeapAllocZeroed(size_t size) { return heap_pieces().heap_alloc_zeroed(size); }
inline void HeapFree(void* block) { heap_pieces().heap_free(block); }
inline void* HeapResize(void* block, size_t size) { return heap_pieces().heap_resize(block, size); }

// ---- Process --------------------------------------------------------------------
// os/win32/process.cpp, os/posix/process.cpp

// Writes the full path of the process's executable as the platform delivers
// it: at most `capacity` characters, possibly without a terminator when the
// path does not fit. Returns the characters written. Requires capacity > 0.
// (Replaceable piece.)
inline size_t ExecutablePath(Char* destination, size_t capacity);
// The id of the calling process.
uint32_t ProcessId();

struct ProcessPieces {
  size_t (*executable_path)(Char* destination, size_t capacity);
};
ProcessPieces& process_pieces();
const ProcessPieces& real_process_pieces();

inline size_t ExecutablePath(Char* destination, size_t capacity) {
  return process_pieces().executable_path(destination, capacity);
}

// ---- Time: clocks and broken-down time ------------------------------------------
// os/win32/time.cpp, os/posix/time.cpp

// Time values are the library's 32-bit seconds since 1970-01-01 00:00:00 UTC;
// every value of that range converts (1901-12-13 20:45:52 to 2038-01-19
// 03:14:07 UTC), negative ones included. Local time is the zone of the
// process: off Windows the zone that TZ names now (every local conversion
// makes the C library read TZ again when its text changed, so a program that
// sets TZ without calling tzset gets the new zone at once), on Windows the
// system's zone with the rules of the year concerned (under Wine that is the
// zone that TZ names on the host when the process starts). All functions are
// thread-safe and keep no per-thread result: each writes into the caller's
// record.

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
// LocalTime of `value` and, from the same conversion, the offset of local
// time from UTC at that moment in seconds, positive east of Greenwich (off
// Windows the C library's tm_gmtoff). Returns false, leaving both
// unspecified, when the platform cannot convert the value.
bool LocalTimeAndOffset(int32_t value, tm* out, int32_t* offset_seconds);
// LocalTimeAndOffset in the zone that this thread's last successful
// LocalZoneKey made current, without reading TZ again: for callers that take
// the key just before converting, so that TZ is read once per conversion.
// On Windows the same as LocalTimeAndOffset.
bool LocalTimeInKeyedZone(int32_t value, tm* out, int32_t* offset_seconds);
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

// A short text that names the local zone in use, for callers that keep
// conversions of LocalTime: while the text stays the same, every value
// converts as it did before. Off Windows it is TZ's value as the process
// sees it, and the C library's zone is made that of this TZ before the call
// returns (the C library takes its zone from TZ, but reads TZ only in tzset),
// so the key and the zone of the next conversion agree. On Windows there is
// no such text (the system's zone can change at any moment). Writes a
// terminated text of at most `capacity` bytes and returns true; returns false
// when the platform has no such text or it does not fit, and then nothing may
// be kept.
bool LocalZoneKey(char* key, size_t capacity);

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

// ---- ANSI code page -------------------------------------------------------------
// os/win32/text.cpp, os/posix/text.cpp

// The system's ANSI code page: Windows' CP_ACP; off
// Windows the code page that TRQ_ACP names by its Windows number (932, 1252,
// 65001, ...), 65001 (UTF-8) when unset or unknown.

// The Windows number of the ANSI code page in use. Off Windows TRQ_ACP is
// read at the first conversion and kept (Windows, too, keeps its code page
// for the life of a process): the conversions of every log record would
// otherwise search the environment each time.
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

// ---- Services database and sockets ----------------------------------------------
// os/win32/net.cpp, os/posix/net.cpp

// Services database.
//
// The port of service `name` with protocol `protocol` as the services
// database gives it: in network byte order, 0 when the name is not
// registered. Off Windows the services(5)-format file that TRQ_SERVICES
// names is consulted first, then the system's database. On Windows the
// socket library must have been started.
uint16_t LookupServicePort(const char* name, const char* protocol);

// -- Sockets: the part of Windows Sockets 1.1 that the log transport uses.
// Every failure comes back as a Windows Sockets error number (10061 for a
// refused connection, ...) in both builds; off Windows one table turns errno
// values into those numbers.

using Socket = uintptr_t;
constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Windows Sockets error numbers that the transport tells apart.
constexpr uint32_t kWsaInterrupted = 10004;     // WSAEINTR
constexpr uint32_t kWsaNotSocket = 10038;       // WSAENOTSOCK
constexpr uint32_t kWsaNetReset = 10052;        // WSAENETRESET
constexpr uint32_t kWsaConnAborted = 10053;     // WSAECONNABORTED
constexpr uint32_t kWsaConnReset = 10054;       // WSAECONNRESET
constexpr uint32_t kWsaNotConnected = 10057;    // WSAENOTCONN
constexpr uint32_t kWsaShutdown = 10058;        // WSAESHUTDOWN
constexpr uint32_t kWsaConnRefused = 10061;     // WSAECONNREFUSED
constexpr uint32_t kWsaNotInitialised = 10093;  // WSANOTINITIALISED
constexpr uint32_t kWsaSyscallFailure = 10107;  // WSASYSCALLFAILURE

// The IPv4 loopback address, in network byte order.
uint32_t LoopbackAddress();
// The host-to-network conversion of a 16-bit number.
uint16_t HostToNetwork16(uint16_t value);

// Starts the socket library asking for `version` (0x0101 for 1.1) and
// stores the version it grants (low byte major, high byte minor). Returns 0
// or the error number. Off Windows there is nothing to start: the stand-in
// counts start-ups and grants 1.1. Every successful start-up is balanced by
// one SocketCleanup. (Replaceable piece.)
inline uint32_t SocketStartup(uint16_t version, uint16_t* granted);
// Ends one start-up. Returns 0, or the error number (10093 without a
// start-up). (Replaceable piece.)
inline uint32_t SocketCleanup();
// Creates an IPv4 stream socket with the default protocol (TCP) into
// `*socket`. Returns 0 or the error number; `*socket` is kInvalidSocket on
// failure. The socket is blocking. (Replaceable piece.)
inline uint32_t OpenStreamSocket(Socket* socket);
// Connects, blocking, to `address`:`port` (both in network byte order).
// Returns 0 or the error number. (Replaceable piece.)
inline uint32_t ConnectSocket(Socket socket, uint32_t address, uint16_t port);
// One send call of at most `size` bytes, without raising SIGPIPE when the
// peer has gone. Returns the bytes the socket layer took, which may be fewer
// than `size`, or -1 with the error number in `*error` (kWsaInterrupted
// when a signal interrupted it before anything was taken). A send on
// kInvalidSocket fails with kWsaNotSocket. Thread-safe. (Replaceable piece.)
inline long SendSocket(Socket socket, const void* data, size_t size, uint32_t* error);
// Closes a socket. Returns 0 or the error number. (Replaceable piece.)
inline uint32_t CloseSocket(Socket socket);
// True when the peer has closed or reset the connection, or the socket is
// in error, as far as can be seen without waiting: a peer that never sends
// anything has gone when its socket turns readable. (Replaceable piece.)
inline bool SocketPeerGone(Socket socket);

struct SocketPieces {
  uint32_t (*startup)(uint16_t version, uint16_t* granted);
  uint32_t (*cleanup)();
  uint32_t (*open_stream)(Socket* socket);
  uint32_t (*connect)(Socket socket, uint32_t address, uint16_t port);
  long (*send)(Socket socket, const void* data, size_t size, uint32_t* error);
  uint32_t (*close)(Socket socket);
  bool (*peer_gone)(Socket socket);
};

SocketPieces& socket_pieces();
const SocketPieces& real_socket_pieces();

inline uint32_t SocketStartup(uint16_t version, uint16_t* granted) { return socket_pieces().startup(version, granted); }
inline uint32_t SocketCleanup() { return socket_pieces().cleanup(); }
inline uint32_t OpenStreamSocket(Socket* socket) { return socket_pieces().open_stream(socket); }
inline uint32_t ConnectSocket(Socket socket, uint32_t address, uint16_t port) {
  return socket_pieces().connect(socket, address, port);
}
inline long SendSocket(Socket socket, const void* data, size_t size, uint32_t* error) {
  return socket_pieces().send(socket, data, size, error);
}
inline uint32_t CloseSocket(Socket socket) { return socket_pieces().close(socket); }
inline bool SocketPeerGone(Socket socket) { return socket_pieces().peer_gone(socket); }

// ---- File find and file mapping -------------------------------------------------
// os/win32/file.cpp, os/posix/file.cpp

// Paths: off Windows every function here takes both '\' and '/' as
// separators, so that paths built the Windows way ("LOG\" and a log name
// below a top directory) work unchanged.

// -- File find. Lists the entries of one directory that match a pattern
// with Windows' wildcard rules: '*' matches any run of characters, '?' any
// one character, compared without regard to case; "*.log" also matches a
// name ending in ".LOG".

struct FindEntry {
  Char name[260];     // the entry's name without the directory, terminated
  bool is_directory;  // a directory (never a log file)
};

struct FindState;  // one enumeration in progress; opaque

// Starts listing the entries that match `pattern`, a directory path that
// ends in a file-name pattern ("D:\Prod\LOG\ALM\ALM*.log"). On success
// fills `entry` with the first match and returns the enumeration, which the
// caller ends with FindClose. Returns null when nothing matches, when the
// directory does not exist or cannot be read, and when the pattern is
// longer than the platform's paths (MAX_PATH on Windows).
FindState* FindFirst(const Char* pattern, FindEntry* entry);
// Fills `entry` with the next match; false when there is none.
bool FindNext(FindState* state, FindEntry* entry);
// Ends an enumeration of FindFirst; null is ignored.
void FindClose(FindState* state);

// -- File mapping. A log file is read through a private copy-on-write view:
// the view can be written (the reader cuts lines in place), the writes stay
// in the process, and the file is never changed.

struct ReadFile;     // an open file; opaque
struct ReadMapping;  // a read-only mapping of a whole file; opaque

enum class MappingFailure { kNone, kEmptyFile, kOther };

struct View {
  char* data = nullptr;  // the view's first byte; null when mapping failed
  // data[0] to data[size - 1] hold the file as mapped. On Windows `size` is
  // the view's length in whole pages, and the bytes past the file's end in
  // the last page read as zero.
  size_t size = 0;
  // data[size] to data[capacity - 1] are further writable bytes of the view
  // (at least one off Windows; none on Windows).
  size_t capacity = 0;
};

// Opens an existing file for reading, sharing read and write access but not
// delete access with other openers (the log service may be appending to
// it). Returns null on failure. Close it with CloseReadFile.
inline ReadFile* OpenReadFile(const Char* path);
void CloseReadFile(ReadFile* file);  // null is ignored

// Creates a read-only mapping of the whole file as it is now. Returns null
// and sets `*failure`: kEmptyFile for a file of 0 bytes (which cannot be
// mapped), kOther for any other failure. Keep the file open until the
// view is mapped; close both when done.
inline ReadMapping* CreateReadMapping(ReadFile* file, MappingFailure* failure);
void CloseReadMapping(ReadMapping* mapping);  // null is ignored

// The file's current size in bytes; false on failure.
inline bool ReadFileSize(ReadFile* file, uint64_t* size);

// Maps a private copy-on-write view of the whole mapping. On failure (a file
// too large for the address space, for example) returns a View whose data
// is null. The view stays valid after the file and the mapping are closed;
// release it with UnmapView. Off Windows the view is private memory that
// the file's bytes are read into, so that a file truncated or replaced by
// another process later cannot fault it (a page mapped from a truncated file
// raises SIGBUS); on Windows a mapped file cannot be truncated.
inline View MapCopyOnWriteView(ReadMapping* mapping);
// Releases a view of MapCopyOnWriteView, given its data pointer; null is
// ignored.
void UnmapView(void* data);
// Hands a view of MapCopyOnWriteView that its owner is done with (null is
// ignored) to the next MapCopyOnWriteView of this thread, whose view may
// take its memory: off Windows, making the fresh pages of a view is most of
// what a view costs, and a reader moving from file to file would make them
// again for every file. ReleaseKeptView, which the caller makes right after
// that mapping whether it succeeded or not, releases the view if nothing
// took it. On Windows the view is released at once.
void KeepViewForReuse(void* data);
void ReleaseKeptView();

// Replaceable pieces of file reading, for tests that make one step fail.
struct FilePieces {
  ReadFile* (*open_read_file)(const Char* path);
  ReadMapping* (*create_read_mapping)(ReadFile* file, MappingFailure* failure);
  bool (*read_file_size)(ReadFile* file, uint64_t* size);
  View (*map_copy_on_write_view)(ReadMapping* mapping);
};
FilePieces& file_pieces();
const FilePieces& real_file_pieces();

inline ReadFile* OpenReadFile(const Char* path) { return file_pieces().open_read_file(path); }
inline ReadMapping* CreateReadMapping(ReadFile* file, MappingFailure* failure) {
  return file_pieces().create_read_mapping(file, failure);
}
inline bool ReadFileSize(ReadFile* file, uint64_t* size) { return file_pieces().read_file_size(file, size); }
inline View MapCopyOnWriteView(ReadMapping* mapping) { return file_pieces().map_copy_on_write_view(mapping); }

// ---- Registry store -------------------------------------------------------------
// os/win32/registry.cpp, os/posix/registry.cpp
//
// The keys and values below the predefined roots. Windows keeps them in its
// registry; elsewhere a SQLite database stands in, named by TRQ_REGISTRY
// or, without it, $XDG_CONFIG_HOME/trq/registry.db (~/.config/trq/
// registry.db), made (the default with its directory) by the first write.
// Off Windows: key and value names compare case-insensitively; strings are
// kept as UTF-16LE with their terminator and numbers as 4 bytes, so sizes are
// those that Windows reports; a handle allows only the rights it was opened
// with; an open that asks for write rights fails with kStoreAccessDenied where
// the database file is read-only to the process; a file that is no registry
// store (or is damaged) fails every open with kStoreBadDb and is left as it
// is; a store with a damaged page refuses every write with kStoreCorrupt; a
// call that only reads makes no store where there is none (kStoreNotFound).
// Every function is thread-safe, and several processes may share a store.
//
// Results are Windows' system error numbers, on both platforms.
constexpr long kStoreOk = 0;
constexpr long kStoreNotFound = 2;       // ERROR_FILE_NOT_FOUND: no such key or value
constexpr long kStoreAccessDenied = 5;   // ERROR_ACCESS_DENIED
constexpr long kStoreInvalidHandle = 6;  // ERROR_INVALID_HANDLE
constexpr long kStoreBusy = 33;          // ERROR_LOCK_VIOLATION: the store stayed locked
// Off Windows: the longest one store call waits for a store locked by another connection.
constexpr int kStoreBusyWaitMs = 5000;
constexpr long kStoreInvalidParameter = 87;
constexpr long kStoreBadPath = 161;      // ERROR_BAD_PATHNAME
constexpr long kStoreMoreData = 234;     // ERROR_MORE_DATA
constexpr long kStoreBadDb = 1009;       // ERROR_BADDB: damaged, or not a registry store
constexpr long kStoreCorrupt = 1015;     // ERROR_REGISTRY_CORRUPT: off Windows, a write into a damaged store
constexpr long kStoreKeyDeleted = 1018;  // ERROR_KEY_DELETED

// Value kinds, at Windows' numbers.
constexpr uint32_t kKindNone = 0;    // REG_NONE
constexpr uint32_t kKindString = 1;  // REG_SZ
constexpr uint32_t kKindDword = 4;   // REG_DWORD

// Access rights, at Windows' numbers.
constexpr uint32_t kRightQueryValue = 0x0001;
constexpr uint32_t kRightSetValue = 0x0002;
constexpr uint32_t kRightCreateSubKey = 0x0004;
constexpr uint32_t kRightRead = 0x20019;  // KEY_READ

// Opens the key at `path` below `root` (components separated by '\'; the
// empty path is the root itself) with `rights`. With `create`, a missing key
// and its missing parents are created first. On success *key holds a handle
// that StoreCloseKey releases; on failure *key is left as it was.
// (Replaceable piece.)
inline long StoreOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key);
// Queries value `name` of `key` as RegQueryValueExW does: *kind receives the
// value's kind when `kind` is not null; with a null `data`, *size receives the
// bytes the data takes; otherwise `data` holds *size bytes, and the result is
// kStoreMoreData with the size needed in *size when the data is larger, or
// success with the bytes copied in *size. (Replaceable piece.)
inline long StoreQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size);
// Writes value `name` of `key` (created or replaced) with `size` bytes of
// `data`. (Replaceable piece.)
inline long StoreSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size);
// Releases a handle of StoreOpenKey. kStoreInvalidHandle for anything else.
// (Replaceable piece.)
inline long StoreCloseKey(HKEY key);

struct RegistryPieces {
  long (*open_key)(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key);
  long (*query_value)(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size);
  long (*set_value)(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size);
  long (*close_key)(HKEY key);
};
RegistryPieces& registry_pieces();
const RegistryPieces& real_registry_pieces();

inline long StoreOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  return registry_pieces().open_key(root, path, rights, create, key);
}
inline long StoreQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  return registry_pieces().query_value(key, name, kind, data, size);
}
inline long StoreSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  return registry_pieces().set_value(key, name, kind, data, size);
}
inline long StoreCloseKey(HKEY key) { return registry_pieces().close_key(key); }

// ---- Message box ----------------------------------------------------------------
// os/win32/dialog.cpp, os/posix/dialog.cpp

// Shows `text` with `caption` in a message box of `type` (MB_* flags) without
// an owner window and returns the identifier of the button that closed it, 0
// when it cannot be shown. Off Windows the box is written to standard error
// (caption, line feed, text, line feed) and the result is the type's default
// button, as a user pressing Enter would give; with TRQ_MSGBOX=tty the
// buttons are offered on the terminal and the answer read from it.
// (Replaceable piece.)
inline unsigned int ShowMessageBox(const Char* text, const Char* caption, unsigned int type);

struct DialogPieces {
  unsigned int (*message_box)(const Char* text, const Char* caption, unsigned int type);
};
DialogPieces& dialog_pieces();
const DialogPieces& real_dialog_pieces();

inline unsigned int ShowMessageBox(const Char* text, const Char* caption, unsigned int type) {
  return dialog_pieces().message_box(text, caption, type);
}

}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_OS_H_
