// The service's sockets: the socket library's start, the loopback listener
// that takes the writers' connections and their non-blocking reads, and the
// forwarder's stream connections to collectors with time limits, with what
// the system still holds of them. os/posix/net.cpp implements it with POSIX
// sockets, os/win32/net.cpp with Winsock; the wait for ready sockets is
// os/poller.h.
//
// Sockets are non-blocking, and closed on exec where the platform has it.
// The listener is IPv4; a collector is reached by IPv4 or IPv6.
#ifndef TRQLOGD_OS_NET_H_
#define TRQLOGD_OS_NET_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace trqlogd {
namespace os {

// A socket (a file descriptor on POSIX, a SOCKET on Windows); kNoSocket
// when none.
using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Starts the platform's socket library, before the other calls of the
// process; a second start does nothing more. False with `error` when it
// cannot.
bool StartNetwork(std::string* error);

// The last socket error of the calling thread as text.
std::string LastSocketError();

// The machine's name as the system gives it; "-" when it gives none.
std::string HostName();

// Closes a socket; kNoSocket is ignored.
void CloseSocket(Socket socket);

// ---- The writers' connections ---------------------------------------------------

// A listening socket on 127.0.0.1 with this port (network byte order). A
// restarted service can listen again at once while connections of its
// previous run linger; no other program can take the port while it listens.
// kNoSocket with `error` when it cannot.
Socket OpenLoopbackListener(uint16_t network_port, std::string* error);

enum class AcceptResult {
  kAccepted,
  kEmpty,      // no connection waits
  kRetry,      // a connection went before it was taken: try again
  kOutOfRoom,  // no descriptor or buffer for it now (error says which)
  kFailed,     // anything else (error says what)
};
AcceptResult Accept(Socket listener, Socket* connection, std::string* error);

enum class ReceiveResult {
  kData,     // *size bytes read
  kNothing,  // nothing there now
  kClosed,   // the peer closed or reset the connection, or it failed
};
// Takes what is there now, without waiting.
ReceiveResult Receive(Socket connection, void* buffer, size_t capacity, size_t* size);

// Closes the sending side, so that the peer sees the end of the stream.
void ShutdownSend(Socket connection);
// True when the socket has input now (for a listener: a connection waits).
bool HasInput(Socket socket);

// ---- Connections to collectors, with time limits ----------------------------------

// Connects to `host` (a name, IPv4 or IPv6 address) at `port`, trying each
// address the name has, within `timeout_ms` each. kNoSocket with `why`.
Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why);
// Sends all `length` bytes, waiting at most `timeout_ms` for room each time
// the socket is full. False with `why` when the peer is gone or too slow.
bool SendAll(Socket s, const char* data, size_t length, int timeout_ms, std::string* why);
// Waits at most `timeout_ms` (0: not at all) for bytes: their count, 0 when
// the peer closed, kTimedOut when none came, kFailed (with `why`) on error.
constexpr long kTimedOut = -2;
constexpr long kFailed = -1;
long Receive(Socket s, char* buffer, size_t capacity, int timeout_ms, std::string* why);
// Of the `written` bytes sent on `s` so far, how many the system still
// holds: not yet sent, or sent and not yet acknowledged by the peer's
// system. Linux reads it off the socket (SIOCOUTQ); Windows from the
// socket's TCP_INFO where the system has it (10, version 1703 on), else
// *held is a bound from the send buffer that Connect set (so a byte
// counts only once that much was sent after it; see os/win32/net.cpp).
// False with `why` when the connection is known to be no longer
// established: then nothing more of it counts as taken.
bool Unacknowledged(Socket s, uint64_t written, uint64_t* held, std::string* why);

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_NET_H_
