// The record check server of record_check_server.h (sockets through
// test_socket.h). Its threads wait in select() with a short timeout and look at
// the stop flag in between, as the capture server's do.
#include "record_check_server.h"

#include "log_record.h"
#include "test_socket.h"

namespace trq_suite {

using trq_test::AcceptConnection;
using trq_test::CloseSocket;
using trq_test::kNoSocket;
using trq_test::ReadableSoon;
using trq_test::Receive;
using trq_test::SocketHandle;

RecordCheckServer::RecordCheckServer(Checker checker) : checker_(std::move(checker)) {
  SocketHandle s = trq_test::ListenOnLoopback(0, /*reuse_address=*/false, &port_);
  if (s == kNoSocket) return;
  listener_ = s;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RecordCheckServer::~RecordCheckServer() {
  if (!ok()) return;
  stopping_ = true;
  acceptor_.join();
  CloseSocket(listener_);
  for (Reader& r : readers_) r.thread.join();
}

// Joins the readers whose connections have ended: a test that reconnects
// after every failed send opens thousands of connections, and threads that
// ended unjoined keep their stacks (ThreadSanitizer also counts them against
// its limit of threads).
void RecordCheckServer::JoinEndedReaders() {
  for (size_t i = 0; i < readers_.size();) {
    if (readers_[i].ended->load()) {
      readers_[i].thread.join();
      readers_[i] = std::move(readers_.back());
      readers_.pop_back();
    } else {
      ++i;
    }
  }
}

void RecordCheckServer::AcceptLoop() {
  while (!stopping_) {
    if (!ReadableSoon(listener_)) continue;
    SocketHandle c = AcceptConnection(listener_);
    if (c == kNoSocket) continue;
    size_t number = connections_++;
    JoinEndedReaders();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    readers_.push_back(Reader{std::thread([this, c, number, ended] {
                                ReadLoop(c, number);
                                ended->store(true);
                              }),
                              ended});
  }
}

void RecordCheckServer::ReadLoop(Handle connection, size_t number) {
  std::vector<uint8_t> pending(trq::record::kSize);
  size_t have = 0;
  while (!stopping_) {
    if (!ReadableSoon(connection)) continue;
    int n = Receive(connection, &pending[have], trq::record::kSize - have);
    if (n <= 0) {
      ++ended_connections_;
      break;
    }
    have += static_cast<size_t>(n);
    if (have == trq::record::kSize) {
      checker_(number, pending.data());
      have = 0;
      ++records_;
    }
  }
  if (have > 0) ++part_records_;
  CloseSocket(connection);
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
