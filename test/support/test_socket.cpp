#include "test_socket.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <errno.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <sys/ioctl.h>
#  include <sys/select.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

#include <stdio.h>
#include <string.h>

#include <utility>

namespace trq_test {
namespace {

#if defined(_WIN32)
using RawSocket = SOCKET;
struct SocketLibrary {
  SocketLibrary() {
    WSADATA data;
    WSAStartup(0x0202, &data);
  }
  ~SocketLibrary() { WSACleanup(); }
};
#else
using RawSocket = int;
struct SocketLibrary {};
#endif

// The static object is built at the first call and destroyed at program exit, so Windows Sockets
// starts once however many sockets are opened.
void StartSocketLibrary() { [[maybe_unused]] static SocketLibrary library; }

RawSocket Raw(SocketHandle s) { return static_cast<RawSocket>(s); }

// Far more than a listener that accepts takes to answer, and less than the
// kernel's own bound of a connect (about two minutes of SYN retries).
constexpr int kConnectSeconds = 60;

void SetBlocking(RawSocket s, bool blocking) {
#if defined(_WIN32)
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
#else
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
#endif
}

// After a connect that did not complete at once: whether it goes on.
bool ConnectInProgress() {
#if defined(_WIN32)
  return WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EINPROGRESS;
#endif
}

}  // namespace

SocketHandle ListenOnLoopback(uint16_t port, bool reuse_address, uint16_t* bound) {
  StartSocketLibrary();
  RawSocket s = socket(AF_INET, SOCK_STREAM, 0);
  // INVALID_SOCKET has all bits set and becomes -1 as a signed handle, so one test below zero
  // serves both platforms.
  if (static_cast<SocketHandle>(s) < 0) return kNoSocket;
#if !defined(_WIN32)
  if (reuse_address) {
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
#endif
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0) {
    CloseSocket(static_cast<SocketHandle>(s));
    return kNoSocket;
  }
  // With port 0 the system picks the port at bind, so the number must be read back; address still
  // holds 0 until then.
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  *bound = ntohs(address.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle ConnectToLoopback(uint16_t port) {
  StartSocketLibrary();
#if defined(_WIN32)
  RawSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
  RawSocket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (static_cast<SocketHandle>(s) < 0) return kNoSocket;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected without blocking, for a bounded time: a listener whose
  // backlog is full (a stopped service's) answers no SYN, and a blocking
  // connect then waits for minutes.
  SetBlocking(s, false);
  bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && ConnectInProgress()) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait = {kConnectSeconds, 0};
    int ready = select(static_cast<int>(s) + 1, nullptr, &writable, &failed, &wait);
    int error = 0;
    socklen_t size = sizeof error;
    connected = ready > 0 && FD_ISSET(s, &writable) &&
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
    if (ready == 0) fprintf(stderr, "connect to 127.0.0.1:%u: no answer within %d s\n", port, kConnectSeconds);
  }
  if (!connected) {
    CloseSocket(static_cast<SocketHandle>(s));
    return kNoSocket;
  }
  SetBlocking(s, true);
  return static_cast<SocketHandle>(s);
}

uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  // Closed again before returning, so the port is not reserved; the result is 0 when listening
  // fails.
  SocketHandle s = ListenOnLoopback(0, false, &port);
  if (s != kNoSocket) CloseSocket(s);
  return port;
}

SocketHandle AcceptConnection(SocketHandle listener) {
  RawSocket c = accept(Raw(listener), nullptr, nullptr);
  return static_cast<SocketHandle>(c) < 0 ? kNoSocket : static_cast<SocketHandle>(c);
}

bool ReadableSoon(SocketHandle s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Raw(s), &set);
  // 20000 microseconds. A timeout gives 0 and an error -1, and both count as not readable.
  timeval wait = {0, 20000};
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

int Receive(SocketHandle s, void* buffer, size_t size) {
  return static_cast<int>(recv(Raw(s), static_cast<char*>(buffer), static_cast<int>(size), 0));
}

long BytesWaiting(SocketHandle s) {
#if defined(_WIN32)
  u_long n = 0;
  return ioctlsocket(Raw(s), FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
#else
  int n = 0;
  return ioctl(Raw(s), FIONREAD, &n) == 0 ? n : -1;
#endif
}

void ShutdownSending(SocketHandle s) {
#if defined(_WIN32)
  shutdown(Raw(s), SD_SEND);
#else
  shutdown(Raw(s), SHUT_WR);
#endif
}

void CloseSocket(SocketHandle s) {
#if defined(_WIN32)
  closesocket(Raw(s));
#else
  close(Raw(s));
#endif
}

LoopbackPeer::LoopbackPeer(Serve serve) : serve_(std::move(serve)) {
  listener_ = ListenOnLoopback(0, false, &port_);
  thread_ = std::thread([this] { Run(); });
}

LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  thread_.join();
  CloseSocket(listener_);
}

void LoopbackPeer::Run() {
  for (size_t number = 0; !stop_;) {
    if (!ReadableSoon(listener_)) continue;
    SocketHandle c = AcceptConnection(listener_);
    if (c == kNoSocket) return;
    serve_(c, number++, stop_);
    CloseSocket(c);
  }
}

}  // namespace trq_test
