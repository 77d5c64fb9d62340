// The service's sockets with POSIX calls (os/net.h).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "os/net.h"

namespace trqlogd {
namespace os {
namespace {

// Waits for `events` on `fd`: 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // Ready includes an error or hang-up on the socket, which poll reports unasked; the caller's
    // next call on the socket then finds out what happened.
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

}  // namespace

bool StartNetwork(std::string*) {
  // A peer gone while we write is an error of the call, not a signal.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string LastSocketError() { return strerror(errno); }

std::string HostName() {
  char name[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so a name that fills the
  // rest still ends in a null.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "-";
  return name;
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) close(Fd(socket));
}

// ---- The writers' connections ---------------------------------------------------

Socket OpenLoopbackListener(uint16_t network_port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return kNoSocket;
  }
  // SO_REUSEADDR on Linux only lets a restart bind while the connections
  // of the previous run are in TIME_WAIT; a listening port stays ours.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  // Already in network byte order, so it is stored without htons; only the error text below turns
  // it back.
  address.sin_port = network_port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(ntohs(network_port)) + ": " + strerror(errno);
    close(fd);
    return kNoSocket;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    *error = std::string("listen: ") + strerror(errno);
    close(fd);
    return kNoSocket;
  }
  return fd;
}

// Sorts errno by what the caller can do next. `connection` is set only for kAccepted, and `error`
// only for kOutOfRoom and kFailed. The new socket gets its flags from accept4 itself, as it does
// not inherit O_NONBLOCK from the listener.
AcceptResult Accept(Socket listener, Socket* connection, std::string* error) {
  int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    *connection = fd;
    return AcceptResult::kAccepted;
  }
  // The listener is still good after these: a signal came, or the peer gave up while its
  // connection waited in the queue.
  if (errno == EINTR || errno == ECONNABORTED) return AcceptResult::kRetry;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult::kEmpty;
  *error = strerror(errno);
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return AcceptResult::kOutOfRoom;
  return AcceptResult::kFailed;
}

// `capacity` must be above 0: recv returns 0 for an empty buffer too, which would read as kClosed
// here. `size` is set only with kData.
ReceiveResult Receive(Socket connection, void* buffer, size_t capacity, size_t* size) {
  ssize_t n = recv(Fd(connection), buffer, capacity, 0);
  if (n > 0) {
    *size = static_cast<size_t>(n);
    return ReceiveResult::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReceiveResult::kNothing;
  return ReceiveResult::kClosed;
}

void ShutdownSend(Socket connection) { shutdown(Fd(connection), SHUT_WR); }

bool HasInput(Socket socket) {
  struct pollfd p = {Fd(socket), POLLIN, 0};
  // A closed or failed connection counts as input too, and the next Receive then tells which it
  // is.
  return poll(&p, 1, 0) == 1;
}

// ---- Connections to collectors, with time limits ----------------------------------

Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *why = "cannot resolve " + host + ": " + gai_strerror(rc);
    return kNoSocket;
  }
  *why = "no address for " + host;
  int fd = -1;
  // Tries the addresses in the order getaddrinfo gives them and stops at the first that connects.
  // `why` keeps the last failure, and each address has the full time limit: three silent ones at
  // 5000 ms take about 15 s.
  for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      *why = ErrnoText("socket");
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        socklen_t length = sizeof err;
        // A writable socket only means that the attempt has ended; SO_ERROR says how, with 0 for
        // connected. A time-out and a failed wait both become ETIMEDOUT.
        err = WaitFor(fd, POLLOUT, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0
                  ? err
                  : ETIMEDOUT;
      }
    }
    if (err == 0) {
      // Messages go out as soon as they are written: RELP waits for the
      // answer to each, and Nagle's algorithm would hold the next one back.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (err != 0) {
      *why = "connect to " + host + ":" + service + ": " + strerror(err);
      close(fd);
      // Back to -1 so that the loop goes on to the next address, and so that kNoSocket is returned
      // after the last.
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The time limit holds for each wait, not for the whole: a peer that keeps taking a little at a
// time can stretch the call far beyond `timeout_ms`. After false, a part of the data may already
// have gone out, so the stream may end within a message.
bool SendAll(Socket s, const char* data, size_t length, int timeout_ms, std::string* why) {
  int fd = static_cast<int>(s);
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      // send takes what fits in the buffer: of 1000 bytes it may take 400, and the next round
      // offers the 600 from there.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitFor(fd, POLLOUT, timeout_ms);
      if (ready == 1) continue;
      *why = ready == 0 ? "the collector takes nothing (send timed out)" : ErrnoText("poll");
      return false;
    }
    *why = ErrnoText("send");
    return false;
  }
  return true;
}

long Receive(Socket s, char* buffer, size_t capacity, int timeout_ms, std::string* why) {
  int fd = static_cast<int>(s);
  int ready = WaitFor(fd, POLLIN, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) {
    *why = ErrnoText("poll");
    return kFailed;
  }
  for (;;) {
    ssize_t n = recv(fd, buffer, capacity, 0);
    // 0 is passed on as the peer's close, which is why a time-out needs the separate value
    // kTimedOut.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // poll can report a socket ready that then has nothing to read; this counts as a time-out and
    // does not start a second wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimedOut;
    *why = ErrnoText("recv");
    return kFailed;
  }
}

bool Unacknowledged(Socket s, uint64_t written, uint64_t* held, std::string* why) {
  int fd = static_cast<int>(s);
  // After a reset the queue count is no longer about a live peer: the
  // state is checked first.
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    *why = ErrnoText("TCP_INFO");
    return false;
  }
  // A peer that closed only its sending side has already moved the connection out of this state,
  // so that too is answered with false.
  if (info.tcpi_state != TCP_ESTABLISHED) {
    *why = "the connection to the collector is no longer established";
    return false;
  }
  // Bytes written and not yet acknowledged by the peer, sent or not.
  int queued = 0;
  // The count is then held between 0 and `written`: 300 queued with 200 written gives 200, and a
  // negative count gives 0, so a caller can subtract `held` from `written` without wrapping.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
    *why = ErrnoText("SIOCOUTQ");
    return false;
  }
  *held = std::min<uint64_t>(written, static_cast<uint64_t>(queued > 0 ? queued : 0));
  return true;
}

}  // namespace os
}  // namespace trqlogd
