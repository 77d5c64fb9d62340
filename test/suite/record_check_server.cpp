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
  // The acceptor ends first: after this join nothing adds to readers_, so the loop below can walk
  // it without the mutex.
  acceptor_.join();
  CloseSocket(listener_);
  for (std::thread& t : readers_) t.join();
}

void RecordCheckServer::AcceptLoop() {
  while (!stopping_) {
    if (!ReadableSoon(listener_)) continue;
    SocketHandle c = AcceptConnection(listener_);
    if (c == kNoSocket) continue;
    size_t number = connections_++;
    std::lock_guard<std::mutex> hold(mutex_);
    readers_.emplace_back([this, c, number] { ReadLoop(c, number); });
  }
}

// Cuts the stream into records by size alone. The checker runs on this connection's own thread, so
// calls for different connections can overlap.
void RecordCheckServer::ReadLoop(Handle connection, size_t number) {
  std::vector<uint8_t> pending(trq::record::kSize);
  size_t have = 0;
  while (!stopping_) {
    if (!ReadableSoon(connection)) continue;
    // Asks only for what the record still lacks: with 2,000 of 2,084 bytes held, at most 84 are
    // read, never the next record's.
    int n = Receive(connection, &pending[have], trq::record::kSize - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == trq::record::kSize) {
      checker_(number, pending.data());
      have = 0;
      // Counted after the checker returns, so WaitForRecords counts only records already checked.
      ++records_;
    }
  }
  // A connection that ends, or a stop, in mid-record leaves bytes the checker never saw.
  if (have > 0) ++part_records_;
  CloseSocket(connection);
}

// Polls the total over all connections; a count already reached gives true even with a zero
// timeout.
bool RecordCheckServer::WaitForRecords(size_t count, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (records_ < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace trq_suite
