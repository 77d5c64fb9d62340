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

// -- Sockets: the part of Windows Sockets 1.1 that the log transport uses.
// Every failure comes back as a Windows Sockets error number (10061 for a
// refused connection, ...) in both builds; off Windows one table turns errno
// values into those numbers.

using Socket = uintptr_t;
constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Windows Sockets error numbers that the transport tells apart.
constexpr uint32_t kWsaInterrupted = 10004;      // WSAEINTR
constexpr uint32_t kWsaNotSocket = 10038;        // WSAENOTSOCK
constexpr uint32_t kWsaNetReset = 10052;         // WSAENETRESET
constexpr uint32_t kWsaConnAborted = 10053;      // WSAECONNABORTED
constexpr uint32_t kWsaConnReset = 10054;        // WSAECONNRESET
constexpr uint32_t kWsaNotConnected = 10057;     // WSAENOTCONN
constexpr uint32_t kWsaShutdown = 10058;         // WSAESHUTDOWN
constexpr uint32_t kWsaConnRefused = 10061;      // WSAECONNREFUSED
constexpr uint32_t kWsaNotInitialised = 10093;   // WSANOTINITIALISED
constexpr uint32_t kWsaSyscallFailure = 10107;   // WSASYSCALLFAILURE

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

#if !defined(_WIN32)
// The Windows Sockets error number for an errno value; kWsaSyscallFailure
// for a value that has no counterpart.
uint32_t WsaErrorFromErrno(int errnoValue);
#endif

struct SocketPieces {
  uint32_t (*startup)(uint16_t version, uint16_t* granted);
  uint32_t (*cleanup)();
  uint32_t (*open_stream)(Socket* socket);
  uint32_t (*connect)(Socket socket, uint32_t address, uint16_t port);
  long (*send)(Socket socket, const void* data, size_t size, uint32_t* error);
  uint32_t (*close)(Socket socket);
  bool (*peer_gone)(Socket socket);
};

// The table the socket functions go through, as pieces() for Pieces.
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


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_OS_H_
