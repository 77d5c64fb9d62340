// Forwarding over tcp:// and tls:// to a collector that takes the
// connection (over TLS: completes the handshake) and never reads it: what
// counts as acknowledged is at most what the collector's system really
// holds, and once that collector is gone, everything else reaches the next
// one on the same port.
#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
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
#include "temp_dir.h"
#include "test_support.h"

namespace trqlogd_test {
namespace {

constexpr char kLog[] = "DRAIN";
// The forwarded messages of these lines are no longer than the first and
// no shorter than the second.
constexpr size_t kMessageMost = 600;
constexpr size_t kMessageLeast = 100;
// Time a collector of the test gives a TLS handshake, or a record's rest.
constexpr int kHandshakeMs = 30000;

// How the test's collectors take the connection. The receive buffer is
// set before listen, so that the window is small from the start: the
// collector's system holds only a few messages (over TLS a few of trqlogd's
// writes, each up to 64 KiB of records, counted whole). With
// `past_send_timeout` trqlogd gets more lines than its socket can queue:
// its send times out, it connects again (and stalls again), and what it
// counted must still be within what the collector's system took.
struct Transport {
  const char* name;
  const char* figure;
  bool tls;
  int receive_buffer;
  bool past_send_timeout;
};
// CTest's list names the case, not its bytes.
void PrintTo(const Transport& t, std::ostream* out) { *out << t.name; }
const Transport kTransports[] = {{"Tcp", "drain_tcp", false, 4096, false},
                                 {"Tls", "drain_tls", true, 128 * 1024, false},
                                 {"TcpPastItsSendTimeout", "drain_tcp_send_timeout", false, 4096, true}};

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
    if (space == std::string::npos || space == at || space - at > 9 ||
        bytes.find_first_not_of("0123456789", at) != space) {
      break;  // not (yet) a frame's length
    }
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

int Listen(int receive_buffer, uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, size = receive_buffer;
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
// peer with `receive_buffer`: what this system lets a sender queue.
size_t QueueableBytes(int receive_buffer) {
  uint16_t port = 0;
  int listener = Listen(receive_buffer, &port);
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

// The server side of one connection of a test's collector: the bytes as
// they come over TCP, or their plaintext after a TLS handshake made with
// the test's certificate for localhost.
class Peer {
 public:
  Peer(int fd, gnutls_certificate_credentials_t credentials) : fd_(fd) {
    // A read that waits for the rest of a record ends all the same.
    timeval limit = {kHandshakeMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (credentials == nullptr) return;
    gnutls_init(&session_, GNUTLS_SERVER);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session_, fd_);
    gnutls_handshake_set_timeout(session_, kHandshakeMs);
  }
  ~Peer() {
    if (session_ != nullptr) gnutls_deinit(session_);
    close(fd_);
  }
  // The handshake over TLS (nothing over TCP); false with `why`.
  bool Start(std::string* why) {
    if (session_ == nullptr) return true;
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) *why = std::string("TLS handshake: ") + gnutls_strerror(rc);
    return rc >= 0;
  }
  // Waits at most 50 ms for bytes: their plaintext appended to `in`; false
  // at the end of the connection.
  bool ReadSome(std::string* in) {
    char piece[65536];
    if (session_ == nullptr || gnutls_record_check_pending(session_) == 0) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) return true;
    }
    ssize_t n =
        session_ != nullptr ? gnutls_record_recv(session_, piece, sizeof piece) : recv(fd_, piece, sizeof piece, 0);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || (session_ == nullptr && n < 0 && errno == EAGAIN))
      return true;
    if (n <= 0) return false;
    in->append(piece, static_cast<size_t>(n));
    return true;
  }
  // The bytes that wait in the connection's receive queue, left there (a
  // read would open the window again, and the collector's system would take
  // more): over TLS, the plaintext of the whole records among them. Once
  // done, the connection is only good for Reset.
  std::string Queued() {
    int waiting = 0;
    ioctl(fd_, FIONREAD, &waiting);
    std::string raw(static_cast<size_t>(waiting > 0 ? waiting : 0), '\0');
    ssize_t got = raw.empty() ? 0 : recv(fd_, &raw[0], raw.size(), MSG_PEEK | MSG_DONTWAIT);
    raw.resize(got > 0 ? static_cast<size_t>(got) : 0);
    char piece[65536];
    if (session_ == nullptr) return raw;
    fed_ = raw;
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, &Peer::PullFed);
    std::string plain;
    for (;;) {
      ssize_t n = gnutls_record_recv(session_, piece, sizeof piece);
      if (n <= 0) break;
      plain.append(piece, static_cast<size_t>(n));
    }
    return plain;
  }
  // Ends the connection with a reset: nothing still queued is handed on.
  void Reset() {
    linger reset = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

 private:
  static ssize_t PullFed(gnutls_transport_ptr_t p, void* buffer, size_t capacity) {
    Peer* self = static_cast<Peer*>(p);
    if (self->fed_.empty()) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    size_t n = std::min(capacity, self->fed_.size());
    memcpy(buffer, self->fed_.data(), n);
    self->fed_.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  int fd_;
  gnutls_session_t session_ = nullptr;
  std::string fed_;
};

// Takes the connections that come to `listener` one after the other and
// reads each to its end, keeping the markers of the messages they carried.
class HonestCollector {
 public:
  HonestCollector(int listener, gnutls_certificate_credentials_t credentials)
      : listener_(listener), credentials_(credentials), thread_([this] { Serve(); }) {}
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
    while (!stop_) {
      int c = AcceptWithin(listener_, 50);
      if (c < 0) continue;
      Peer peer(c, credentials_);
      std::string why, in;
      if (!peer.Start(&why)) continue;
      while (!stop_ && peer.ReadSome(&in)) {
        size_t used = 0;
        std::vector<std::string> markers = FramesIn(in, &used);
        in.erase(0, used);
        std::lock_guard<std::mutex> hold(mutex_);
        got_.insert(got_.end(), markers.begin(), markers.end());
      }
    }
  }

  int listener_;
  gnutls_certificate_credentials_t credentials_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// The server certificate of the TLS collectors, made for the test.
class ServerCredentials {
 public:
  bool Make(std::string* why) {
    if (!RunQuietly("command -v certtool")) {
      *why = "certtool is not installed";
      return false;
    }
    if (!MakeCertificates(dir_.native())) {
      *why = "certtool could not make the certificates";
      return false;
    }
    gnutls_certificate_allocate_credentials(&credentials_);
    int rc = gnutls_certificate_set_x509_key_file(credentials_, (dir_.native() + "/server.pem").c_str(),
                                                  (dir_.native() + "/server.key").c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) *why = std::string("server certificate: ") + gnutls_strerror(rc);
    return rc >= 0;
  }
  ~ServerCredentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  }
  gnutls_certificate_credentials_t get() const { return credentials_; }
  std::string ca_file() const { return dir_.native() + "/ca.pem"; }

 private:
  TempDir dir_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

class ForwardDrain : public ::testing::TestWithParam<Transport> {};

// The collector takes the connection and never reads it. Acknowledged may
// be no more than the messages its system holds (its receive queue; the
// rest of what trqlogd wrote waits in trqlogd's own socket). Then that
// collector resets the connection, an honest one reads on the same port,
// and every line is either in what the first one held or arrives there.
TEST_P(ForwardDrain, ANeverReadingCollectorGetsOnlyWhatItsSystemTook) {
  const Transport t = GetParam();
  ServerCredentials credentials;
  std::string why;
  if (t.tls && !credentials.Make(&why)) GTEST_SKIP() << why;
  const size_t queueable = QueueableBytes(t.receive_buffer);
  // Lines that all fit in what the sender's socket queues (trqlogd writes
  // them all without its send timing out), or twice more than fit.
  const int lines = static_cast<int>(t.past_send_timeout ? 2 * queueable / kMessageLeast
                                                         : std::min<size_t>(2000, queueable / 2 / kMessageMost));
  ASSERT_GE(lines, 50) << "this system queues only " << queueable << " bytes for a peer that does not read";
  uint16_t port = 0;
  int listener = Listen(t.receive_buffer, &port);
  ASSERT_GE(listener, 0);
  const std::string url = std::string(t.tls ? "tls://localhost:" : "tcp://127.0.0.1:") + std::to_string(port);
  std::vector<std::string> options = {"--forward=" + url, "--forward-backoff-max=1000"};
  if (t.tls) options.push_back("--forward-ca=" + credentials.ca_file());
  ServiceHarness service;
  ASSERT_TRUE(service.Start(options)) << service.Stderr();
  ASSERT_EQ(trq_test::InChild([lines] { return WriteLines(lines); }), 0);
  // Every connection trqlogd makes is taken (over TLS: its handshake
  // made) and never read.
  std::vector<std::unique_ptr<Peer>> stalled;
  auto take_connections = [&](int ms) {
    for (int c; (c = AcceptWithin(listener, ms)) >= 0; ms = 0) {
      stalled.emplace_back(new Peer(c, t.tls ? credentials.get() : nullptr));
      if (!stalled.back()->Start(&why)) return false;
    }
    return true;
  };
  ASSERT_TRUE(take_connections(60000)) << why << "\n" << service.Stderr();
  ASSERT_FALSE(stalled.empty()) << "trqlogd did not connect\n" << service.Stderr();

  std::string stats;
  bool taken = true;
  ASSERT_TRUE(WaitUntil(
      [&] {
        taken = taken && take_connections(0);
        service.RunStats(&stats);
        return t.past_send_timeout ? stats.find("send timed out") != std::string::npos
                                   : StatsValue(stats, "sent") >= lines;
      },
      120))
      << stats << service.Stderr();
  // What was sent first reaches the collector's system at once; its
  // acknowledgement reaches the statistics within a few checks.
  EXPECT_TRUE(WaitUntil(
      [&] {
        taken = taken && take_connections(0);
        service.RunStats(&stats);
        return StatsValue(stats, "acknowledged") > 0;
      },
      60))
      << stats;
  ASSERT_TRUE(taken) << why;
  const long acknowledged = StatsValue(stats, "acknowledged");
  // Taken after: the collectors' queues only grow while nobody reads them.
  ASSERT_TRUE(take_connections(0)) << why;
  std::set<std::string> held;
  for (auto& peer : stalled) {
    size_t used = 0;
    for (const std::string& m : FramesIn(peer->Queued(), &used)) held.insert(m);
  }
  trq_suite::Figure(std::string(t.figure) + "_acknowledged_by_a_never_reading_collector",
                    static_cast<double>(acknowledged), "lines");
  trq_suite::Figure(std::string(t.figure) + "_held_by_the_never_reading_collector", static_cast<double>(held.size()),
                    "lines");
  ASSERT_LT(held.size(), static_cast<size_t>(lines)) << "the collector's system took every line: nothing waits";
  EXPECT_LE(acknowledged, static_cast<long>(held.size()))
      << "of " << lines << " lines sent, counted as acknowledged what the collector's system never took\n"
      << stats;

  for (auto& peer : stalled) peer->Reset();
  stalled.clear();
  std::set<std::string> missing;
  for (int seq = 0; seq < lines; ++seq) {
    if (held.count(Marker(seq)) == 0) missing.insert(Marker(seq));
  }
  {
    HonestCollector honest(listener, t.tls ? credentials.get() : nullptr);
    WaitUntil(
        [&] {
          for (const std::string& m : honest.Got()) missing.erase(m);
          return missing.empty();
        },
        120);
  }
  trq_suite::Figure(std::string(t.figure) + "_lost_on_the_next_connection", static_cast<double>(missing.size()),
                    "lines");
  if (!missing.empty()) service.RunStats(&stats);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << lines << " lines never arrived, the first "
                               << *missing.begin() << "\n"
                               << stats << service.Stderr();
  EXPECT_EQ(service.Stop(), 0);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Transports, ForwardDrain, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace trqlogd_test
