// A stand-in for the log service: listens on 127.0.0.1, accepts every
// connection and keeps the raw bytes that arrive on each. Tests look at the
// bytes record by record.
#ifndef TRQ_TEST_SUPPORT_CAPTURE_SERVER_H_
#define TRQ_TEST_SUPPORT_CAPTURE_SERVER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trq_test {

class CaptureServer {
 public:
  // Listens on `port` (host order), or on a free port for 0. ok() tells
  // whether listening succeeded.
  explicit CaptureServer(uint16_t port = 0);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  bool ok() const { return listener_ != kNone; }
  uint16_t port() const { return port_; }

  // Waits until `bytes` bytes have arrived in all, or the timeout passes.
  // Returns true when they have.
  bool WaitForBytes(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All bytes received so far, connection after connection.
  std::vector<std::string> Connections();
  std::string AllBytes();
  size_t ByteCount();
  // Waits until `count` connections have been accepted in all.
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes every accepted connection (as a restarted service would) but goes
  // on listening.
  void DropConnections();
  // Ends the sending side of every open connection and reads on until the
  // writer closes it (as a service that stops on purpose does).
  void EndSending();

 private:
  using Handle = intptr_t;
  static constexpr Handle kNone = -1;
  void AcceptLoop();
  void ReadLoop(Handle connection, size_t index);

  Handle listener_ = kNone;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> received_;
  std::vector<Handle> open_;
  std::vector<bool> drop_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
  bool stopping_ = false;
};

}  // namespace trq_test

#endif
