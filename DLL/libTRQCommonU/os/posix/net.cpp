// The services database and sockets off Windows: a services(5)-format file
// and the system's database, BSD sockets with Windows Sockets error numbers.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "log_service_contract.h"
#include "os/os.h"
#include "os/test_hooks.h"

namespace trq {
namespace os {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// Looks `name` up in a services(5)-format file: "name port/protocol aliases".
uint16_t LookupInServicesFile(const char* path, const char* name, const char* protocol) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "r"));
  if (file == nullptr) return 0;
  char line[1024];
  uint16_t found = 0;
  while (found == 0 && fgets(line, sizeof line, file.get()) != nullptr) {
    if (char* hash = strchr(line, '#')) *hash = 0;
    char* save = nullptr;
    char* service = strtok_r(line, " \t\r\n", &save);
    char* port_proto = strtok_r(nullptr, " \t\r\n", &save);
    if (service == nullptr || port_proto == nullptr) continue;
    char* slash = strchr(port_proto, '/');
    if (slash == nullptr || strcmp(slash + 1, protocol) != 0) continue;
    *slash = 0;
    char* end = nullptr;
    unsigned long port = strtoul(port_proto, &end, 10);
    if (*end != 0 || port == 0 || port > 65535) continue;
    bool match = strcmp(service, name) == 0;
    for (char* alias; !match && (alias = strtok_r(nullptr, " \t\r\n", &save)) != nullptr;) {
      match = strcmp(alias, name) == 0;
    }
    if (match) found = htons(static_cast<uint16_t>(port));
  }
  return found;
}

}  // namespace

uint16_t LookupServicePort(const char* name, const char* protocol) {
  if (const char* file = getenv(log_service::kServicesVariable); file != nullptr && *file != 0) {
    if (uint16_t port = LookupInServicesFile(file, name, protocol)) return port;
  }
  struct servent entry;
  struct servent* result = nullptr;
  char buffer[4096];
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr) return 0;
  return static_cast<uint16_t>(result->s_port);
}

namespace {

struct ErrnoToWsa {
  int errno_value;
  uint32_t wsa;
};

// errno values and the Windows Sockets numbers that the same failure gets
// on Windows. EPIPE has no counterpart there: a send to a peer that has gone
// fails with a reset connection.
constexpr ErrnoToWsa kErrnoToWsa[] = {
    {EINTR, 10004},           {EBADF, 10009},         {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},          {EMFILE, 10024},        {ENFILE, 10024},       {EAGAIN, 10035},
    {EINPROGRESS, 10036},     {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
    {ENETRESET, 10052},       {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {EPIPE, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},        {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

int ToFd(Socket socket) { return socket == kInvalidSocket ? -1 : static_cast<int>(socket); }

// Start-ups not yet balanced by a clean-up: the stand-in keeps the Windows
// rule that a clean-up needs a start-up.
std::atomic<int> g_startups{0};

uint32_t RealSocketStartup(uint16_t version, uint16_t* granted) {
  // Windows grants the version asked for when it is 1.1 or later up to 2.2;
  // the transport only ever asks for 1.1.
  if (granted != nullptr) *granted = version;
  g_startups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint32_t RealSocketCleanup() {
  int n = g_startups.load(std::memory_order_relaxed);
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0 ? 0 : kWsaNotInitialised;
}

uint32_t RealOpenStreamSocket(Socket* socket_out) {
  *socket_out = kInvalidSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WsaErrorFromErrno(errno);
  *socket_out = static_cast<Socket>(fd);
  return 0;
}

uint32_t RealConnectSocket(Socket socket, uint32_t address, uint16_t port) {
  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = port;
  peer.sin_addr.s_addr = address;
  for (;;) {
    if (::connect(ToFd(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
    if (errno != EINTR) return WsaErrorFromErrno(errno);
    // An interrupted connect goes on in the background; wait for it.
    pollfd p = {ToFd(socket), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(ToFd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return WsaErrorFromErrno(errno);
    return error == 0 ? 0 : WsaErrorFromErrno(error);
  }
}

long RealSendSocket(Socket socket, const void* data, size_t size, uint32_t* error) {
  if (socket == kInvalidSocket) {
    *error = kWsaNotSocket;
    return -1;
  }
  ssize_t n = ::send(ToFd(socket), data, size, MSG_NOSIGNAL);
  if (n < 0) {
    *error = WsaErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(n);
}

uint32_t RealCloseSocket(Socket socket) {
  if (socket == kInvalidSocket) return kWsaNotSocket;
  // close() releases the descriptor even when it reports EINTR; never retry.
  if (::close(ToFd(socket)) != 0 && errno != EINTR) return WsaErrorFromErrno(errno);
  return 0;
}

bool RealSocketPeerGone(Socket socket) {
  if (socket == kInvalidSocket) return false;
  // One look that never waits: the end of the stream or an error means the
  // peer has gone; nothing to read (or bytes the peer should not send) means
  // it is there.
  char byte;
  ssize_t n = ::recv(ToFd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

constexpr SocketPieces kRealSocketPieces = {RealSocketStartup, RealSocketCleanup, RealOpenStreamSocket,
                                            RealConnectSocket, RealSendSocket,    RealCloseSocket,
                                            RealSocketPeerGone};
SocketPieces g_socket_pieces = kRealSocketPieces;

}  // namespace

uint32_t WsaErrorFromErrno(int errnoValue) {
  for (const ErrnoToWsa& row : kErrnoToWsa) {
    if (row.errno_value == errnoValue) return row.wsa;
  }
  return kWsaSyscallFailure;
}

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }
uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

SocketPieces& socket_pieces() { return g_socket_pieces; }
const SocketPieces& real_socket_pieces() { return kRealSocketPieces; }

}  // namespace os
}  // namespace trq
