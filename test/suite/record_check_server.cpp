// The record check server of record_check_server.h, on Windows Sockets or
// BSD sockets. Its threads wait in select() with a short timeout and look at
// the stop flag in between, as the capture server's do.
#include "record_check_server.h"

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

#include "log_record.h"

namespace trq_suite {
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

bool Readable(intptr_t s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<RawSocket>(s), &set);
  timeval wait = {0, 20000};
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

RecordCheckServer::RecordCheckServer(Checker checker) : checker_(std::move(checker)) {
  Library();
  RawSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (static_cast<intptr_t>(s) < 0) return;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = 0;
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

RecordCheckServer::~RecordCheckServer() {
  if (!ok()) return;
  stopping_ = true;
  acceptor_.join();
  CloseRaw(listener_);
  for (std::thread& t : readers_) t.join();
}

void RecordCheckServer::AcceptLoop() {
  while (!stopping_) {
    if (!Readable(listener_)) continue;
    RawSocket c = accept(static_cast<RawSocket>(listener_), nullptr, nullptr);
    if (static_cast<intptr_t>(c) < 0) continue;
    size_t number = connections_++;
    std::lock_guard<std::mutex> hold(mutex_);
    readers_.emplace_back([this, c, number] { ReadLoop(static_cast<Handle>(c), number); });
  }
}

void RecordCheckServer::ReadLoop(Handle connection, size_t number) {
  std::vector<uint8_t> pending(trq::record::kSize);
  size_t have = 0;
  while (!stopping_) {
    if (!Readable(connection)) continue;
    int n = static_cast<int>(recv(static_cast<RawSocket>(connection), reinterpret_cast<char*>(&pending[have]),
                                  static_cast<int>(trq::record::kSize - have), 0));
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == trq::record::kSize) {
      checker_(number, pending.data());
      have = 0;
      ++records_;
    }
  }
  if (have > 0) ++part_records_;
  CloseRaw(connection);
}

bool RecordCheckServer::WaitForRecords(size_t count, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (records_ < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace trq_suite
