// The services database and sockets on Windows: Windows Sockets.
#include <limits.h>
#include <string.h>

#include "os/win32/internal.h"

namespace trq {
namespace os {

uint16_t LookupServicePort(const char* name, const char* protocol) {
  const servent* entry = getservbyname(name, protocol);
  // s_port is already in network byte order, the order RealConnectSocket expects, so it must not
  // go through HostToNetwork16 again. 0 means that no such service was found.
  return entry == nullptr ? 0 : static_cast<uint16_t>(entry->s_port);
}

namespace {

SOCKET ToSocket(Socket socket) { return socket == kInvalidSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket); }

uint32_t RealSocketStartup(uint16_t version, uint16_t* granted) {
  WSADATA data;
  int rc = WSAStartup(version, &data);
  // WSAStartup returns its error code itself; WSAGetLastError cannot be relied on before startup
  // has succeeded.
  if (rc != 0) return static_cast<uint32_t>(rc);
  if (granted != nullptr) *granted = data.wVersion;
  return 0;
}

uint32_t RealSocketCleanup() { return WSACleanup() == 0 ? 0 : static_cast<uint32_t>(WSAGetLastError()); }

uint32_t RealOpenStreamSocket(Socket* socket_out) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *socket_out = kInvalidSocket;
    return static_cast<uint32_t>(WSAGetLastError());
  }
  *socket_out = static_cast<Socket>(s);
  return 0;
}

uint32_t RealConnectSocket(Socket socket, uint32_t address, uint16_t port) {
  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  // Port and address are stored as given, so both must arrive in network byte order, as
  // HostToNetwork16 and LoopbackAddress return them.
  peer.sin_port = port;
  peer.sin_addr.s_addr = address;
  if (::connect(ToSocket(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  return static_cast<uint32_t>(WSAGetLastError());
}

// Windows raises no signal for a peer that has gone; the send just fails.
long RealSendSocket(Socket socket, const void* data, size_t size, uint32_t* error) {
  // send takes an int length, so a larger size is cut to INT_MAX. The count returned can be less
  // than `size`, and the caller has to send the rest.
  int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = ::send(ToSocket(socket), static_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) {
    *error = static_cast<uint32_t>(WSAGetLastError());
    return -1;
  }
  return n;
}

uint32_t RealCloseSocket(Socket socket) {
  return closesocket(ToSocket(socket)) == 0 ? 0 : static_cast<uint32_t>(WSAGetLastError());
}

bool RealSocketPeerGone(Socket socket) {
  if (socket == kInvalidSocket) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(socket), &readable);
  timeval now = {0, 0};
  // The zero timeout makes this a poll that never waits, and Windows ignores the first argument.
  // Nothing to read (0) and a failed select (negative) both count as a peer still there.
  if (select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
  // Readable: the end of the stream, or bytes the peer should not send.
  char byte;
  int n = ::recv(ToSocket(socket), &byte, 1, MSG_PEEK);
  // MSG_PEEK leaves the byte queued. 0 is an orderly close and means gone; 1 is waiting data and
  // means still there; an error means gone unless it only says that the read would block.
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

constexpr SocketPieces kRealSocketPieces = {RealSocketStartup, RealSocketCleanup, RealOpenStreamSocket,
                                            RealConnectSocket, RealSendSocket,    RealCloseSocket,
                                            RealSocketPeerGone};
SocketPieces g_socket_pieces = kRealSocketPieces;

}  // namespace

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

SocketPieces& socket_pieces() { return g_socket_pieces; }
const SocketPieces& real_socket_pieces() { return kRealSocketPieces; }

}  // namespace os
}  // namespace trq
