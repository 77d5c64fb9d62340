// The service's sockets with Winsock (os/net.h). The writers' connections
// are waited on by the Poller (os/win32/poller.cpp); the connections to
// collectors wait each call for themselves with select(), which reports a
// refused connection on every Windows version (WSAPoll did not).
// TCP_INFO_v0 and SIO_TCP_INFO are declared for Windows 10, version 1703
// on; the call is tried at run time and its absence handled.
#ifndef NTDDI_VERSION
#  define NTDDI_VERSION 0x0A000003
#endif
#include "internal.h"

#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include <limits.h>

#include <algorithm>
#include <mutex>

#include "os/net.h"

namespace trqlogd {
namespace os {
namespace {

// Where the system does not report what a socket holds (SIO_TCP_INFO is
// Windows 10, version 1703 on; Wine has none), Connect sets the send
// buffer to this, and each send() takes at most kSendPiece. The system then
// holds at most the buffer, one piece beyond it and, where Linux is beneath
// (Wine), twice the buffer that it reports: so every byte written more than
// twice the buffer plus a piece ago has been acknowledged. The last bytes of
// a quiet connection count only once more follows: sent again after a
// restart rather than lost.
constexpr int kBoundedSendBuffer = 32 * 1024;
constexpr int kSendPiece = 32 * 1024;

// The socket's TCP_INFO; 0, or the Winsock error of SIO_TCP_INFO.
int TcpInfo(SOCKET s, TCP_INFO_v0* info) {
  DWORD version = 0, got = 0;
  if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, info, sizeof *info, &got, nullptr, nullptr) == 0) return 0;
  return WSAGetLastError();
}

bool TcpInfoMissing(int error) { return error == WSAEOPNOTSUPP || error == WSAEINVAL; }

enum class Wait { kRead, kWrite, kConnect };

// Waits for `s` to be ready: 1 ready, 0 timed out, -1 failed. A negative
// `timeout_ms` waits without a limit. For kConnect, a failed connection
// counts as ready (its error is then read with SO_ERROR).
int WaitFor(SOCKET s, Wait wait, int timeout_ms) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int n = select(0, wait == Wait::kRead ? &ready : nullptr, wait == Wait::kRead ? nullptr : &ready, &failed,
                 timeout_ms < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  return FD_ISSET(s, &failed) && wait != Wait::kConnect ? -1 : 1;
}

}  // namespace

// The service starts Winsock before anything else; the forwarder's own tests
// do not, and Connect starts it for them. WSAStartup counts its callers, but
// once is enough for the process.
bool StartNetwork(std::string* error) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) *error = "WSAStartup: " + ErrorText(static_cast<unsigned long>(started));
  return started == 0;
}

std::string LastSocketError() { return ErrorText(static_cast<unsigned long>(WSAGetLastError())); }

std::string HostName() {
  wchar_t name[256] = {};
  DWORD length = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return "-";
  return Utf8(name, length);
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) closesocket(Sock(socket));
}

// ---- The writers' connections ---------------------------------------------------

Socket OpenLoopbackListener(uint16_t network_port, std::string* error) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = "socket: " + LastSocketError();
    return kNoSocket;
  }
  // Windows lets a second socket bind a port that a first one has with
  // SO_REUSEADDR, and would hand it our writers' lines: the port is ours
  // alone. (A restart binds again at once all the same: Windows keeps no
  // listening port in TIME_WAIT.)
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address = LoopbackAddress(network_port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(network_port)) + ": " + LastSocketError();
    closesocket(s);
    return kNoSocket;
  }
  if (listen(s, SOMAXCONN) != 0 || !PrepareSocket(s)) {
    *error = "listen: " + LastSocketError();
    closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

AcceptResult Accept(Socket listener, Socket* connection, std::string* error) {
  SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    if (!PrepareSocket(s)) {
      *error = LastSocketError();
      closesocket(s);
      return AcceptResult::kFailed;
    }
    *connection = static_cast<Socket>(s);
    return AcceptResult::kAccepted;
  }
  int code = WSAGetLastError();
  *error = ErrorText(static_cast<unsigned long>(code));
  switch (code) {
    case WSAEWOULDBLOCK: return AcceptResult::kEmpty;
    case WSAEINTR:
    case WSAECONNRESET: return AcceptResult::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS: return AcceptResult::kOutOfRoom;
    default: return AcceptResult::kFailed;
  }
}

ReceiveResult Receive(Socket connection, void* buffer, size_t capacity, size_t* size) {
  int most = capacity > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
  int n = recv(Sock(connection), static_cast<char*>(buffer), most, 0);
  if (n > 0) {
    *size = static_cast<size_t>(n);
    return ReceiveResult::kData;
  }
  if (n < 0) {
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return ReceiveResult::kNothing;
  }
  return ReceiveResult::kClosed;
}

void ShutdownSend(Socket connection) { shutdown(Sock(connection), SD_SEND); }

bool HasInput(Socket socket) {
  WSAPOLLFD p = {Sock(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 1;
}

// ---- Connections to collectors, with time limits ----------------------------------

Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why) {
  if (!StartNetwork(why)) return kNoSocket;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *why = "cannot resolve " + host + ": " + ErrorText(static_cast<unsigned long>(rc));
    return kNoSocket;
  }
  *why = "no address for " + host;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    // Not inherited by programs the service starts; Windows before 7 SP1
    // knows no such flag and refuses it, and there the socket is made without.
    s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
      s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
      *why = SocketErrorText("socket");
      continue;
    }
    u_long non_blocking = 1;
    int err = ioctlsocket(s, FIONBIO, &non_blocking) == 0 ? 0 : WSAGetLastError();
    if (err == 0 && connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        int length = sizeof err;
        err = WaitFor(s, Wait::kConnect, timeout_ms) == 1 &&
                      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) == 0
                  ? err
                  : WSAETIMEDOUT;
      }
    }
    if (err == 0) {
      // Messages go out as soon as they are written: RELP waits for the
      // answer to each, and Nagle's algorithm would hold the next one back.
      BOOL on = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      TCP_INFO_v0 info;
      if (TcpInfoMissing(TcpInfo(s, &info))) {
        int size = kBoundedSendBuffer;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
      }
    } else {
      *why = "connect to " + host + ":" + service + ": " + ErrorText(static_cast<unsigned long>(err));
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

bool SendAll(Socket socket, const char* data, size_t length, int timeout_ms, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  size_t done = 0;
  while (done < length) {
    const size_t left = length - done;
    int n = send(s, data + done, static_cast<int>(std::min<size_t>(left, kSendPiece)), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      int ready = WaitFor(s, Wait::kWrite, timeout_ms);
      if (ready == 1) continue;
      *why = ready == 0 ? "the collector takes nothing (send timed out)" : SocketErrorText("select");
      return false;
    }
    *why = SocketErrorText("send");
    return false;
  }
  return true;
}

long Receive(Socket socket, char* buffer, size_t capacity, int timeout_ms, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  int ready = WaitFor(s, Wait::kRead, timeout_ms);
  if (ready == 0) return kTimedOut;
  // A socket in the error set still has its error to tell: recv reads it.
  int n = recv(s, buffer, capacity > (1u << 30) ? (1 << 30) : static_cast<int>(capacity), 0);
  if (n >= 0) return n;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return kTimedOut;
  *why = SocketErrorText("recv");
  return kFailed;
}

bool Unacknowledged(Socket socket, uint64_t written, uint64_t* held, std::string* why) {
  const SOCKET s = static_cast<SOCKET>(socket);
  TCP_INFO_v0 info = {};
  const int error = TcpInfo(s, &info);
  if (error == 0) {
    if (info.State != TCPSTATE_ESTABLISHED) {
      *why = "the connection to the collector is no longer established";
      return false;
    }
    // BytesOut may count retransmitted bytes more than once: taking them
    // off can only make the acknowledged count smaller, never larger.
    const uint64_t out = info.BytesOut > info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
    const uint64_t acknowledged = out > info.BytesInFlight ? out - info.BytesInFlight : 0;
    *held = written > acknowledged ? written - acknowledged : 0;
    return true;
  }
  if (!TcpInfoMissing(error)) {
    *why = "SIO_TCP_INFO: " + ErrorText(static_cast<unsigned long>(error));
    return false;
  }
  int size = 0, length = sizeof size;
  if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length) != 0 || size <= 0) {
    *why = SocketErrorText("SO_SNDBUF");
    return false;
  }
  *held = std::min<uint64_t>(written, 2 * static_cast<uint64_t>(size) + kSendPiece);
  return true;
}

}  // namespace os
}  // namespace trqlogd
