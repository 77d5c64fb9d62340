// The cost of one EVENT line beside a bare blocking send of one 2084-byte
// record on a loopback connection to a reader that drains it, in the same
// run and interleaved: each iteration makes a block of bare sends, a block of
// calls, and a block of calls whose send piece takes the bytes without a
// system call (the library's own work: formatting, conversion, time stamp,
// header); then the own work and a bare send in turn, and bare sends each
// after a pause as long as the own work. The counters give
// each in nanoseconds and as a share of the bare send; the aims are a call
// of at most 1.25 sends and own work of about a tenth of one.
//
// BM_PeerCheck shows what each way of looking for a connection that the
// service closed costs on its own, and whether it sees a closed one.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "TRQCommon.h"
#include "log_context.h"
#include "log_record.h"
#include "log_service_contract.h"
#include "os/os.h"

namespace {

// Accepts connections on 127.0.0.1 and reads everything they send.
class DrainServer {
 public:
  DrainServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        readers_.emplace_back([c] {
          std::vector<char> buffer(1 << 16);
          while (recv(c, buffer.data(), buffer.size(), 0) > 0) {
          }
          close(c);
        });
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

DrainServer& Server() {
  static DrainServer* server = new DrainServer();  // lives until the process ends
  return *server;
}

void RegisterService() {
  static bool done = false;
  if (done) return;
  done = true;
  uint16_t port = Server().port();
  uint16_t registered = trq::log_service::RegisteredNumberFor(port);
  std::string path = "/tmp/trq-bench-services-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "%s %u/%s\n", trq::log_service::kServiceName, registered, trq::log_service::kProtocol);
  fclose(f);
  setenv(trq::log_service::kServicesVariable, path.c_str(), 1);
}

// A blocking loopback connection to the drain server; -1 on failure.
int ConnectToDrain() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Server().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void BareSend(int s, const char* record) {
  size_t sent = 0;
  while (sent < trq::record::kSize) {
    ssize_t n = send(s, record + sent, trq::record::kSize - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

void BM_BareSend2084(benchmark::State& state) {
  int s = ConnectToDrain();
  if (s < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char record[trq::record::kSize] = {};
  for (auto _ : state) BareSend(s, record);
  close(s);
}

const TRQ_WCHAR kText[] = TRQ_TEXT("order 4711 accepted for station 12");
const TRQ_WCHAR kDetail[] = TRQ_TEXT("customer said \"urgent\", line 3");

long TakeAll(trq::os::Socket, const void*, size_t size, uint32_t*) { return static_cast<long>(size); }
bool NeverGone(trq::os::Socket) { return false; }

unsigned int PutEvent() {
  return _TRQPutEventLog(TRQ_TEXT("BENCH"), kText, TRQ_TEXT("/src/app/orders.cpp"), 120, 0x2A, kDetail);
}

int64_t Nanoseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Records per block: each kind runs in blocks long enough to reach its
// steady state (as it would in a loop of its own), and the blocks alternate,
// so that a change in the machine's load falls on all three alike.
constexpr int kBlock = 256;

// Arg: the interval between looks for a closed connection, in microseconds
// (1000 as shipped; 0 looks before every record, as the writers once did).
void BM_PutEventLogBesideBareSend(benchmark::State& state) {
  RegisterService();
  trq::SetPeerCheckInterval(std::chrono::microseconds(state.range(0)));
  int bare = ConnectToDrain();
  if (bare < 0 || TRQInitLog(TRQ_TEXT("BENCH"), 0x20) != 0) {
    state.SkipWithError("connect or TRQInitLog failed");
    if (bare >= 0) close(bare);
    return;
  }
  char record[trq::record::kSize] = {};
  trq::os::SocketPieces& pieces = trq::os::socket_pieces();
  const trq::os::SocketPieces real = pieces;
  using Clock = std::chrono::steady_clock;
  int64_t send_ns = 0, call_ns = 0, own_ns = 0, paired_ns = 0, paced_ns = 0;
  Clock::duration pause = std::chrono::nanoseconds(200);  // then the own work measured so far
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) BareSend(bare, record);
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(PutEvent());
    const Clock::time_point t2 = Clock::now();
    pieces.send = TakeAll;
    pieces.peer_gone = NeverGone;
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(PutEvent());
    const Clock::time_point t3 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(PutEvent());
      BareSend(bare, record);
    }
    pieces = real;
    const Clock::time_point t4 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      const Clock::time_point until = Clock::now() + pause;
      while (Clock::now() < until) {
      }
      BareSend(bare, record);
    }
    const Clock::time_point t5 = Clock::now();
    send_ns += Nanoseconds(t1 - t0);
    call_ns += Nanoseconds(t2 - t1);
    own_ns += Nanoseconds(t3 - t2);
    paired_ns += Nanoseconds(t4 - t3);
    paced_ns += Nanoseconds(t5 - t4);
    pause = (t3 - t2) / kBlock;
  }
  TRQEndLog();
  close(bare);
  trq::SetPeerCheckInterval(std::chrono::milliseconds(1));
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["send_ns"] = static_cast<double>(send_ns) / n;
  state.counters["call_ns"] = static_cast<double>(call_ns) / n;
  state.counters["own_ns"] = static_cast<double>(own_ns) / n;
  state.counters["call/send"] = static_cast<double>(call_ns) / static_cast<double>(send_ns);
  state.counters["own/send"] = static_cast<double>(own_ns) / static_cast<double>(send_ns);
  // The own work followed by a bare send, as one call would do them if the
  // call's send cost no more than a bare one: what the call costs beyond
  // this is the price of the library's send path itself.
  state.counters["paired/send"] = static_cast<double>(paired_ns) / static_cast<double>(send_ns);
  // Bare sends each after a spin as long as the own work: how much of that
  // price the pause between sends makes alone (the loopback connection's
  // coalescing of records sent close together), with no other work.
  state.counters["paced/send"] = static_cast<double>(paced_ns) / static_cast<double>(send_ns);
}

// The library's own work alone, in a loop of its own: every call as above
// with the send piece taking the bytes without a system call. Steadier than
// the interleaved blocks for comparing two versions of the formatting.
void BM_PutEventOwnWork(benchmark::State& state) {
  RegisterService();
  if (TRQInitLog(TRQ_TEXT("BENCH"), 0x20) != 0) {
    state.SkipWithError("TRQInitLog failed");
    return;
  }
  trq::os::SocketPieces& pieces = trq::os::socket_pieces();
  const trq::os::SocketPieces real = pieces;
  pieces.send = TakeAll;
  pieces.peer_gone = NeverGone;
  for (auto _ : state) benchmark::DoNotOptimize(PutEvent());
  pieces = real;
  TRQEndLog();
}

// The ways of looking for a closed connection, each as it would run before a
// record: true when the peer has closed (or reset) it.
bool PeekLooksClosed(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}
bool PollLooksClosed(int fd) {
  pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
bool TcpInfoLooksClosed(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}
// Sees a reset only, never a peer's orderly close: not enough on its own.
bool SoErrorLooksClosed(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
}
// What the writers pay per record between looks: one reading of the clock.
std::chrono::steady_clock::time_point g_next_look;
bool ClockOnly(int) { return std::chrono::steady_clock::now() >= g_next_look; }

struct PeerCheck {
  const char* name;
  bool (*looks_closed)(int fd);
};
constexpr PeerCheck kPeerChecks[] = {
    {"peek", PeekLooksClosed},        {"poll", PollLooksClosed}, {"tcp_info", TcpInfoLooksClosed},
    {"so_error", SoErrorLooksClosed}, {"clock", ClockOnly},
};

// Whether `check` sees a connection whose peer closed it.
bool SeesAClose(const PeerCheck& check) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int peer = accept(listener, nullptr, nullptr);
  close(peer);
  usleep(10000);  // let the close arrive
  g_next_look = std::chrono::steady_clock::now() + std::chrono::hours(1);
  bool seen = check.looks_closed(client);
  close(client);
  close(listener);
  return seen;
}

void BM_PeerCheck(benchmark::State& state) {
  const PeerCheck& check = kPeerChecks[state.range(0)];
  state.SetLabel(check.name);
  int s = ConnectToDrain();
  if (s < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  g_next_look = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto _ : state) benchmark::DoNotOptimize(check.looks_closed(s));
  close(s);
  state.counters["sees_close"] = SeesAClose(check) ? 1 : 0;
}

BENCHMARK(BM_BareSend2084);
BENCHMARK(BM_PutEventLogBesideBareSend)->Arg(1000)->Arg(0)->UseRealTime();
BENCHMARK(BM_PutEventOwnWork);
BENCHMARK(BM_PeerCheck)->DenseRange(0, static_cast<int>(sizeof kPeerChecks / sizeof kPeerChecks[0]) - 1);

}  // namespace
