// The capture server of capture_server.h, on Windows Sockets or BSD sockets.
//
// Its threads wait in select() with a short timeout and look at their stop
// and drop flags in between: shutting a socket down does not wake a blocked
// accept or recv everywhere (Wine, for one).
#include "capture_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string.h>

namespace trq_test {
namespace {

#if defined(_WIN32)
using RawSocket = SOCKET;
void CloseRaw(intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
struct SocketLibrary {
  SocketLibrary() {
    WSADATA data;
    WSAStartup(0x0202, &data);
  }
  ~SocketLibrary() { WSACleanup(); }
};
#else
using RawSocket = int;
void CloseRaw(intptr_t s) { close(static_cast<int>(s)); }
struct SocketLibrary {};
#endif

SocketLibrary& Library() {
  static SocketLibrary library;
  return library;
}

// True when `s` is readable (or has a connection to accept) within 20 ms.
bool Readable(intptr_t s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<RawSocket>(s), &set);
  timeval wait = {0, 20000};
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

CaptureServer::CaptureServer(uint16_t port) {
  Library();
  RawSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (static_cast<intptr_t>(s) < 0) return;
#if !defined(_WIN32)
  // A test that brings the "service" back on its port must not wait for the
  // old connections' TIME_WAIT.
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0) {
    CloseRaw(static_cast<intptr_t>(s));
    return;
  }
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener_ = static_cast<Handle>(s);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CaptureServer::~CaptureServer() {
  if (!ok()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  acceptor_.join();
  CloseRaw(listener_);
  for (std::thread& t : readers_) t.join();
}

void CaptureServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
    if (!Readable(listener_)) continue;
    RawSocket c = accept(static_cast<RawSocket>(listener_), nullptr, nullptr);
    if (static_cast<intptr_t>(c) < 0) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    size_t index = received_.size();
    received_.emplace_back();
    open_.push_back(static_cast<Handle>(c));
    drop_.push_back(false);
    readers_.emplace_back([this, c, index] { ReadLoop(static_cast<Handle>(c), index); });
    arrived_.notify_all();
  }
}

void CaptureServer::ReadLoop(Handle connection, size_t index) {
  char buffer[8192];
  bool open = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_ || drop_[index] || !open) {
        // Closed here, as a service that goes away closes it: later bytes
        // from the writer get a reset.
        CloseRaw(connection);
        open_[index] = kNone;
        arrived_.notify_all();
        return;
      }
    }
    if (!Readable(connection)) continue;
    int n = static_cast<int>(recv(static_cast<RawSocket>(connection), buffer, sizeof buffer, 0));
    std::lock_guard<std::mutex> hold(mutex_);
    if (n <= 0) {
      open = false;
      continue;
    }
    received_[index].append(buffer, static_cast<size_t>(n));
    arrived_.notify_all();
  }
}

bool CaptureServer::WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, timeout, [&] {
    size_t n = 0;
    for (const std::string& r : received_) n += r.size();
    return n >= bytes;
  });
}

bool CaptureServer::WaitForConnections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, timeout, [&] { return received_.size() >= count; });
}

std::vector<std::string> CaptureServer::Connections() {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

std::string CaptureServer::AllBytes() {
  std::string all;
  for (const std::string& r : Connections()) all += r;
  return all;
}

size_t CaptureServer::ByteCount() { return AllBytes().size(); }

void CaptureServer::DropConnections() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (size_t i = 0; i < drop_.size(); ++i) drop_[i] = true;
  arrived_.wait_for(hold, std::chrono::seconds(10), [&] {
    for (Handle h : open_) {
      if (h != kNone) return false;
    }
    return true;
  });
}

}  // namespace trq_test
