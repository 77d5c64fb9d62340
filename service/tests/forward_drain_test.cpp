// Forwarding over tcp:// to a collector that takes the connection and never
// reads it: what counts as acknowledged is at most what the collector's
// system really holds, and once that collector is gone, everything else
// reaches the next one on the same port.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "child_process.h"
#include "forward_collector.h"
#include "gtest/gtest.h"
#include "service_harness.h"
#include "suite_support.h"
#include "test_support.h"

namespace trqlogd_test {
namespace {

constexpr char kLog[] = "DRAIN";
// The collector's receive buffer, set before listen so that its window is
// small from the start: it holds only a few messages.
constexpr int kReceiveBuffer = 4096;
// No forwarded message of these lines is longer.
constexpr size_t kMessageMost = 600;

std::string Marker(int seq) { return "#drain:" + std::to_string(seq) + "#"; }

int WriteLines(int count) {
  if (TRQInitLog(TRQ_TEXT("DRAINW"), 1) != 0) return 1;
  trq_test::Text name = trq_test::W(kLog);
  for (int seq = 0; seq < count; ++seq) {
    _TRQPutEventLog(name.c_str(), trq_test::W(Marker(seq)).c_str(), TRQ_TEXT("drain.cpp"),
                    static_cast<unsigned>(seq % 1000), 0x10u, TRQ_TEXT("a line to drain"));
  }
  TRQEndLog();
  return 0;
}

// The markers of the whole octet-counted frames at the front of `bytes`;
// `*used` is where the first incomplete frame starts.
std::vector<std::string> FramesIn(const std::string& bytes, size_t* used) {
  std::vector<std::string> markers;
  size_t at = 0;
  for (;;) {
    size_t space = bytes.find(' ', at);
    if (space == std::string::npos) break;
    size_t length = std::stoul(bytes.substr(at, space - at));
    if (bytes.size() < space + 1 + length) break;
    std::string message = bytes.substr(space + 1, length);
    size_t a = message.find("#drain:");
    size_t b = a == std::string::npos ? a : message.find('#', a + 1);
    markers.push_back(b == std::string::npos ? std::string() : message.substr(a, b - a + 1));
    at = space + 1 + length;
  }
  *used = at;
  return markers;
}

int Listen(uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, size = kReceiveBuffer;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A connection waiting on `listener` within `ms`, or -1.
int AcceptWithin(int listener, int ms) {
  pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// How many bytes a loopback connection takes without being read, to a
// peer with kReceiveBuffer: what this system lets a sender queue.
size_t QueueableBytes() {
  uint16_t port = 0;
  int listener = Listen(&port);
  if (listener < 0) return 0;
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd w = {c, POLLOUT, 0};
  poll(&w, 1, 5000);
  int peer = AcceptWithin(listener, 5000);
  size_t total = 0;
  const std::string piece(4096, 'q');
  for (;;) {
    ssize_t n = send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN && poll(&w, 1, 200) == 1) continue;
    break;
  }
  close(c);
  if (peer >= 0) close(peer);
  close(listener);
  return total;
}

// One counter of `trqlogd --stats` ("  NAME: N"), or -1.
long StatsValue(const std::string& stats, const std::string& name) {
  size_t at = stats.find("\n  " + name + ": ");
  return at == std::string::npos ? -1 : atol(stats.c_str() + at + name.size() + 5);
}

// Reads every connection that comes to `listener` to its end and keeps the
// markers of the messages they carried.
class HonestCollector {
 public:
  explicit HonestCollector(int listener) : listener_(listener), thread_([this] { Serve(); }) {}
  ~HonestCollector() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> hold(mutex_);
    return got_;
  }

 private:
  void Serve() {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    std::vector<std::string> in(1);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (i == 0) {
          int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            fds.push_back({c, POLLIN, 0});
            in.emplace_back();
          }
          continue;
        }
        char piece[65536];
        ssize_t n = recv(fds[i].fd, piece, sizeof piece, 0);
        if (n <= 0) {
          fds[i].fd = -fds[i].fd - 1;  // done with it; poll skips it
          continue;
        }
        in[i].append(piece, static_cast<size_t>(n));
        size_t used = 0;
        std::vector<std::string> markers = FramesIn(in[i], &used);
        in[i].erase(0, used);
        std::lock_guard<std::mutex> hold(mutex_);
        got_.insert(got_.end(), markers.begin(), markers.end());
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd >= 0 ? fds[i].fd : -fds[i].fd - 1);
  }

  int listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// The collector takes the connection and never reads it. Acknowledged may
// be no more than the messages its system holds (its receive queue; the
// rest of what trqlogd wrote waits in trqlogd's own socket). Then that
// collector resets the connection, an honest one reads on the same port,
// and every line is either in what the first one held or arrives there.
TEST(ForwardDrain, ANeverReadingCollectorGetsOnlyWhatItsSystemTook) {
  const size_t queueable = QueueableBytes();
  // Lines that all fit in what the sender's socket queues: trqlogd writes
  // them all without its send timing out.
  const int lines = static_cast<int>(std::min<size_t>(2000, queueable / 2 / kMessageMost));
  ASSERT_GE(lines, 50) << "this system queues only " << queueable << " bytes for a peer that does not read";
  uint16_t port = 0;
  int listener = Listen(&port);
  ASSERT_GE(listener, 0);
  ServiceHarness service;
  ASSERT_TRUE(service.Start({"--forward=tcp://127.0.0.1:" + std::to_string(port), "--forward-backoff-max=1000"}))
      << service.Stderr();
  ASSERT_EQ(trq_test::InChild([lines] { return WriteLines(lines); }), 0);
  int stalled = AcceptWithin(listener, 60000);
  ASSERT_GE(stalled, 0) << "trqlogd did not connect\n" << service.Stderr();

  std::string stats;
  ASSERT_TRUE(WaitUntil(
      [&] {
        service.RunStats(&stats);
        return StatsValue(stats, "sent") >= lines;
      },
      120))
      << stats << service.Stderr();
  // What the collector's system holds: it only grows while nobody reads.
  auto held = [&] {
    long waiting = 0;
    ioctl(stalled, FIONREAD, &waiting);
    std::string bytes(static_cast<size_t>(waiting), '\0');
    ssize_t n = waiting > 0 ? recv(stalled, &bytes[0], bytes.size(), MSG_PEEK | MSG_DONTWAIT) : 0;
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t used = 0;
    return FramesIn(bytes, &used);
  };
  // Its acknowledgements reach the statistics within a few checks.
  WaitUntil(
      [&] {
        service.RunStats(&stats);
        return StatsValue(stats, "acknowledged") >= static_cast<long>(held().size());
      },
      30);
  service.RunStats(&stats);
  const long acknowledged = StatsValue(stats, "acknowledged");
  const std::vector<std::string> first = held();
  trq_suite::Figure("drain_tcp_acknowledged_by_a_never_reading_collector", static_cast<double>(acknowledged),
                    "lines");
  trq_suite::Figure("drain_tcp_held_by_the_never_reading_collector", static_cast<double>(first.size()), "lines");
  EXPECT_LE(acknowledged, static_cast<long>(first.size()))
      << "of " << lines << " lines sent, counted as acknowledged what the collector's system never took\n"
      << stats;

  // Reset, so that nothing it held is handed on.
  linger reset = {1, 0};
  setsockopt(stalled, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(stalled);
  std::set<std::string> missing;
  for (int seq = 0; seq < lines; ++seq) missing.insert(Marker(seq));
  for (const std::string& m : first) missing.erase(m);
  {
    HonestCollector honest(listener);
    WaitUntil(
        [&] {
          for (const std::string& m : honest.Got()) missing.erase(m);
          return missing.empty();
        },
        60);
  }
  trq_suite::Figure("drain_tcp_lost_on_the_next_connection", static_cast<double>(missing.size()), "lines");
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << lines << " lines never arrived, the first "
                               << *missing.begin() << "\n"
                               << service.Stderr();
  EXPECT_EQ(service.Stop(), 0);
  close(listener);
}

}  // namespace
}  // namespace trqlogd_test
