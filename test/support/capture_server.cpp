// The capture server of capture_server.h (sockets through test_socket.h).
//
// Its threads wait in select() with a short timeout and look at their stop
// and drop flags in between: shutting a socket down does not wake a blocked
// accept or recv everywhere (Wine, for one).
#include "capture_server.h"

#include "test_socket.h"

namespace trq_test {

CaptureServer::CaptureServer(uint16_t port) {
  // A test that brings the "service" back on its port must not wait for the
  // old connections' TIME_WAIT.
  SocketHandle s = ListenOnLoopback(port, /*reuse_address=*/true, &port_);
  if (s == kNoSocket) return;
  listener_ = s;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CaptureServer::~CaptureServer() {
  if (!ok()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  acceptor_.join();
  CloseSocket(listener_);
  for (std::thread& t : readers_) t.join();
}

void CaptureServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
    if (!ReadableSoon(listener_)) continue;
    SocketHandle c = AcceptConnection(listener_);
    if (c == kNoSocket) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    size_t index = received_.size();
    received_.emplace_back();
    open_.push_back(c);
    drop_.push_back(false);
    readers_.emplace_back([this, c, index] { ReadLoop(c, index); });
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
        CloseSocket(connection);
        open_[index] = kNone;
        arrived_.notify_all();
        return;
      }
    }
    if (!ReadableSoon(connection)) continue;
    int n = Receive(connection, buffer, sizeof buffer);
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

void CaptureServer::EndSending() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (Handle h : open_) {
    if (h != kNone) ShutdownSending(h);
  }
}

}  // namespace trq_test
