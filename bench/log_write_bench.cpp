// The cost of one EVENT line, beside a bare blocking send of one 2084-byte
// record on a loopback connection, in one run. A reader thread drains the
// other end of each connection. The library's own share (formatting,
// conversion, time stamp, header) is also shown alone, with a send piece that
// takes the bytes without a system call. The aim: that share within a
// quarter of the bare send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "TRQCommon.h"
#include "log_record.h"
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
  uint16_t registered = static_cast<uint16_t>((port >> 8) | (port << 8));  // the library exchanges the bytes
  std::string path = "/tmp/trq-bench-services-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "KTESvorlog %u/tcp\n", registered);
  fclose(f);
  setenv("TRQ_SERVICES", path.c_str(), 1);
}

void BM_BareSend2084(benchmark::State& state) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Server().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char record[trq::record::kSize] = {};
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < sizeof record) {
      ssize_t n = send(s, record + sent, sizeof record - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(sent);
  }
  close(s);
}

const TRQ_WCHAR kText[] = TRQ_TEXT("order 4711 accepted for station 12");
const TRQ_WCHAR kDetail[] = TRQ_TEXT("customer said \"urgent\", line 3");

long TakeAll(trq::os::Socket, const void*, size_t size, uint32_t*) { return static_cast<long>(size); }
bool NeverGone(trq::os::Socket) { return false; }

// One EVENT line per iteration through the library, with the socket pieces
// that `adjust` replaces for the run.
template <typename Adjust>
void RunPutEventLog(benchmark::State& state, Adjust adjust) {
  RegisterService();
  if (TRQInitLog(TRQ_TEXT("BENCH"), 0x20) != 0) {
    state.SkipWithError("TRQInitLog failed");
    return;
  }
  trq::os::SocketPieces saved = trq::os::socket_pieces();
  adjust(trq::os::socket_pieces());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        _TRQPutEventLog(TRQ_TEXT("BENCH"), kText, TRQ_TEXT("/src/app/orders.cpp"), 120, 0x2A, kDetail));
  }
  trq::os::socket_pieces() = saved;
  TRQEndLog();
}

void BM_PutEventLog(benchmark::State& state) {
  RunPutEventLog(state, [](trq::os::SocketPieces&) {});
}

// Without the send: what the library itself costs per line.
void BM_PutEventLogWithoutSend(benchmark::State& state) {
  RunPutEventLog(state, [](trq::os::SocketPieces& pieces) {
    pieces.send = TakeAll;
    pieces.peer_gone = NeverGone;
  });
}

// The full call without the check for a peer that has gone, to show what
// that check costs.
void BM_PutEventLogWithoutPeerCheck(benchmark::State& state) {
  RunPutEventLog(state, [](trq::os::SocketPieces& pieces) { pieces.peer_gone = NeverGone; });
}

BENCHMARK(BM_BareSend2084);
BENCHMARK(BM_PutEventLog);
BENCHMARK(BM_PutEventLogWithoutSend);
BENCHMARK(BM_PutEventLogWithoutPeerCheck);

}  // namespace
