// A client of the log service for the tests: a blocking loopback
// connection that sends raw records (records.h) and sees the service close
// it, on Windows Sockets or BSD sockets.
#ifndef TRQ_TEST_SUPPORT_SERVICE_CLIENT_H_
#define TRQ_TEST_SUPPORT_SERVICE_CLIENT_H_

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <errno.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

#include <stddef.h>
#include <stdint.h>

#include "records.h"
#include "test_socket.h"

namespace trqlogd_test {

// A blocking client connection to the service.
class Client {
 public:
  explicit Client(uint16_t port, bool no_delay = false) {
    fd_ = trq_test::ConnectToLoopback(port);
    int one = 1;
    if (ok() && no_delay) {
      setsockopt(Raw(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ != trq_test::kNoSocket; }
  bool Send(const uint8_t* data, size_t size) {
    while (size > 0) {
#if defined(_WIN32)
      int n = send(Raw(), reinterpret_cast<const char*>(data), size > 65536 ? 65536 : static_cast<int>(size), 0);
#else
      ssize_t n = send(Raw(), data, size, MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }
  // True when the service has closed the connection (waits up to 5 s).
  bool ClosedByPeer() {
    char c;
#if defined(_WIN32)
    DWORD ms = 5000;
    setsockopt(Raw(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    int n = recv(Raw(), &c, 1, 0);
    return n == 0 || (n < 0 && (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNABORTED));
#else
    struct timeval tv = {5, 0};
    setsockopt(Raw(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(Raw(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
#endif
  }
  void Close() {
    if (ok()) trq_test::CloseSocket(fd_);
    fd_ = trq_test::kNoSocket;
  }

 private:
#if defined(_WIN32)
  SOCKET Raw() const { return static_cast<SOCKET>(fd_); }
#else
  int Raw() const { return static_cast<int>(fd_); }
#endif
  trq_test::SocketHandle fd_ = trq_test::kNoSocket;
};

}  // namespace trqlogd_test

#endif  // TRQ_TEST_SUPPORT_SERVICE_CLIENT_H_
