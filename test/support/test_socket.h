// The few socket calls that the tests' stand-in servers make, on Windows
// Sockets or BSD sockets, so that the servers themselves hold no platform
// code.
#ifndef TRQ_TEST_SUPPORT_TEST_SOCKET_H_
#define TRQ_TEST_SUPPORT_TEST_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <thread>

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

// A peer of a test's own on 127.0.0.1 (a scripted collector, say): it takes
// the connections that come to it one after another, hands each to `serve`
// on a thread of its own, with the connection's number (0, 1, ...) and the
// flag that says the peer is going away, and closes it when `serve`
// returns. `serve` reads with ReadableSoon between its reads, so that it
// sees the flag within 20 ms. A class that keeps what `serve` sees declares
// its LoopbackPeer last, so that the thread ends before the rest goes.
class LoopbackPeer {
 public:
  using Serve = std::function<void(SocketHandle connection, size_t number, const std::atomic<bool>& stop)>;
  explicit LoopbackPeer(Serve serve);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Run();

  Serve serve_;
  SocketHandle listener_ = kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_TEST_SOCKET_H_
