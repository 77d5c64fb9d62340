// A stand-in for the log service that keeps no bytes: it cuts each
// connection's stream into 2084-byte records and hands each whole record to
// a checker as it arrives, so that tests of hundreds of thousands of records
// need no memory for them. A part record left when a connection closes is
// counted, not checked: the service drops it too.
#ifndef TRQ_TEST_SUPPORT_RECORD_CHECK_SERVER_H_
#define TRQ_TEST_SUPPORT_RECORD_CHECK_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace trq_suite {

class RecordCheckServer {
 public:
  // Called for every whole record with the number of its connection (0 for
  // the first accepted), from the connection's reader thread (several at
  // once when several connections are open).
  using Checker = std::function<void(size_t connection, const uint8_t* record)>;

  explicit RecordCheckServer(Checker checker);
  ~RecordCheckServer();
  RecordCheckServer(const RecordCheckServer&) = delete;
  RecordCheckServer& operator=(const RecordCheckServer&) = delete;

  bool ok() const { return listener_ != kNone; }
  uint16_t port() const { return port_; }

  // Waits until `count` whole records have arrived, or the timeout passes.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout);
  size_t records() const { return records_; }
  size_t connections() const { return connections_; }
  // Connections that closed with a part record pending.
  size_t part_records() const { return part_records_; }
  // Connections whose peer has closed them and whose every byte was read.
  size_t ended_connections() const { return ended_connections_; }

 private:
  using Handle = intptr_t;
  static constexpr Handle kNone = -1;
  void AcceptLoop();
  void ReadLoop(Handle connection, size_t number);
  void JoinEndedReaders();

  Checker checker_;
  Handle listener_ = kNone;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> records_{0};
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> part_records_{0};
  std::atomic<size_t> ended_connections_{0};
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Touched by the acceptor thread only, and by the destructor after it.
  std::vector<Reader> readers_;
  std::thread acceptor_;
};

}  // namespace trq_suite

#endif  // TRQ_TEST_SUPPORT_RECORD_CHECK_SERVER_H_
