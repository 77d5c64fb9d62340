// The few socket calls that the tests' stand-in servers make, on Windows
// Sockets or BSD sockets, so that the servers themselves hold no platform
// code.
#ifndef TRQ_TEST_SUPPORT_TEST_SOCKET_H_
#define TRQ_TEST_SUPPORT_TEST_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

namespace trq_test {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Listens on 127.0.0.1 at `port` (host order; 0: a free one) and stores the
// port it got in *bound. `reuse_address` lets a test bring a server back on
// the port of one that just closed. Returns kNoSocket on failure.
SocketHandle ListenOnLoopback(uint16_t port, bool reuse_address, uint16_t* bound);
// A loopback port that was free a moment ago (host order), for a server
// that a test starts in another process.
uint16_t FreeLoopbackPort();
// A connection to 127.0.0.1 at `port` (host order), or kNoSocket. It is
// closed on exec (on Windows: not inherited), so that programs a test
// starts do not hold the test's connections open.
SocketHandle ConnectToLoopback(uint16_t port);
// A connection waiting on `listener`, or kNoSocket.
SocketHandle AcceptConnection(SocketHandle listener);
// True when `s` is readable (or has a connection to accept) within 20 ms.
// The servers poll with it, since shutting a socket down does not wake a
// blocked accept or recv everywhere (Wine, for one).
bool ReadableSoon(SocketHandle s);
// recv(): the bytes read, 0 at the end of the stream, below 0 on failure.
int Receive(SocketHandle s, void* buffer, size_t size);
// The bytes that arrived on `s` and were not yet read (FIONREAD), or -1.
long BytesWaiting(SocketHandle s);
void CloseSocket(SocketHandle s);
// Ends the sending side only: the peer reads the end of the stream and may
// go on sending.
void ShutdownSending(SocketHandle s);

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_TEST_SOCKET_H_
