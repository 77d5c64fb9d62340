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
#  include <sys/time.h>
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "records.h"
#include "test_socket.h"

namespace trqlogd_test {

// A blocking client connection to the service.
class Client {
 public:
  // A send that takes no byte for this long fails: far more than a busy
  // service leaves a connection unread, far less than ctest's timeout.
  static constexpr double kSendStallSeconds = 60;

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
  // Sends all of `data`. False when the connection fails, or when it takes
  // no byte for `stall_seconds` (a service that is stopped or reads no
  // more): no send waits for ever. The reason is in error() and on
  // standard error, for the test that fails on it.
  bool Send(const uint8_t* data, size_t size, double stall_seconds = kSendStallSeconds) {
    const size_t total = size;
    SetSendTimeout(stall_seconds);
    while (size > 0) {
#if defined(_WIN32)
      int n = send(Raw(), reinterpret_cast<const char*>(data), size > 65536 ? 65536 : static_cast<int>(size), 0);
      const bool stalled = n < 0 && WSAGetLastError() == WSAETIMEDOUT;
#else
      ssize_t n = send(Raw(), data, size, MSG_NOSIGNAL);
      const bool stalled = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
      if (n <= 0) {
        error_ = "send: " + std::to_string(size) + " of " + std::to_string(total) + " bytes unsent: " +
                 (stalled ? "no byte taken for " + std::to_string(stall_seconds) + " s" : std::string("failed"));
        fprintf(stderr, "test client: %s\n", error_.c_str());
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const Bytes& bytes, double stall_seconds = kSendStallSeconds) {
    return Send(bytes.data(), bytes.size(), stall_seconds);
  }
  const std::string& error() const { return error_; }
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
  void SetSendTimeout(double seconds) {
#if defined(_WIN32)
    DWORD ms = static_cast<DWORD>(seconds * 1000);
    setsockopt(Raw(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(Raw(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
  }
#if defined(_WIN32)
  SOCKET Raw() const { return static_cast<SOCKET>(fd_); }
#else
  int Raw() const { return static_cast<int>(fd_); }
#endif
  trq_test::SocketHandle fd_ = trq_test::kNoSocket;
  std::string error_;
};

}  // namespace trqlogd_test

#endif  // TRQ_TEST_SUPPORT_SERVICE_CLIENT_H_
