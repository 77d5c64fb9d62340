// The two ends of bench/forward_bench.sh that stand in for one side of
// forwarding, so that each side's own ceiling shows:
//
//   forward_peer sink tcp|relp PORT LINES
//       a collector that takes everything and keeps nothing: it listens on
//       127.0.0.1:PORT, counts the octet-counted frames (tcp) or answers
//       "rsp 200 OK" to each RELP syslog frame (relp), and once LINES
//       messages came prints "FIRST LAST": the wall-clock seconds of the
//       first message and of the LINES-th.
//   forward_peer send tcp|relp PORT LINES [SESSIONS]
//       a sender that costs nothing per message: it pushes LINES copies of
//       one pre-built message, of the size and shape trqlogd makes of the
//       bench's lines, to a collector at 127.0.0.1:PORT over SESSIONS
//       connections at once (default 1), as fast as the collector takes
//       them; over RELP each session keeps up to 2048 messages open, as
//       trqlogd does, and waits for the last answer. Prints "SECONDS
//       LENGTH": the time it took and the message's length, from which the
//       script knows the size of the collector's file when all came.
//
// Plain POSIX sockets: the benchmarks run on Linux only.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "forward/session.h"
#include "forward/syslog_message.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "forward_peer: %s: %s\n", what, strerror(errno));
  exit(1);
}

double WallSeconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void WriteAll(int s, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(s, data, length);
    if (n <= 0) Fail("write");
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// One connection's unparsed bytes and what it answers.
struct Peer {
  int socket;
  std::string in;
};

// Takes the whole frames off the front of `p.in`; counts the messages and
// answers them over RELP. False when the bytes are no frame of the protocol.
bool TakeFrames(Peer& p, bool relp, long* messages) {
  size_t at = 0;
  std::string answers;
  for (;;) {
    const char* d = p.in.data() + at;
    size_t left = p.in.size() - at;
    if (!relp) {
      const char* sp = static_cast<const char*>(memchr(d, ' ', left));
      if (sp == nullptr) break;
      size_t length = strtoul(d, nullptr, 10);
      size_t whole = static_cast<size_t>(sp - d) + 1 + length;
      if (whole > left) break;
      at += whole;
      ++*messages;
      continue;
    }
    // TXNR SP COMMAND SP DATALEN [SP DATA] LF
    const char* sp1 = static_cast<const char*>(memchr(d, ' ', left));
    if (sp1 == nullptr) break;
    const char* sp2 = static_cast<const char*>(memchr(sp1 + 1, ' ', left - static_cast<size_t>(sp1 + 1 - d)));
    if (sp2 == nullptr) break;
    char* end = nullptr;
    size_t length = strtoul(sp2 + 1, &end, 10);
    if (end == d + left) break;
    size_t whole = static_cast<size_t>(end - d) + (length > 0 ? 1 + length : 0) + 1;
    if (whole > left) break;
    if (d[whole - 1] != '\n') return false;
    std::string txnr(d, static_cast<size_t>(sp1 - d)), command(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1));
    if (command == "open") {
      const char offer[] = "200 OK\nrelp_version=0\nrelp_software=forward_peer\ncommands=syslog";
      answers += txnr + " rsp " + std::to_string(sizeof offer - 1) + " " + offer + "\n";
    } else if (command == "syslog") {
      answers += txnr + " rsp 6 200 OK\n";
      ++*messages;
    } else if (command == "close") {
      answers += txnr + " rsp 0\n";
    }
    at += whole;
  }
  p.in.erase(0, at);
  if (!answers.empty()) WriteAll(p.socket, answers.data(), answers.size());
  return true;
}

int Sink(bool relp, int port, long lines) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0) Fail("listen");
  std::vector<Peer> peers;
  long messages = 0;
  double first = 0;
  std::vector<char> buffer(1 << 20);
  while (messages < lines) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Peer& p : peers) fds.push_back({p.socket, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) Fail("poll");
    if (fds[0].revents & POLLIN) peers.push_back({accept(listener, nullptr, nullptr), {}});
    for (size_t i = fds.size() - 1; i > 0; --i) {
      if (fds[i].revents == 0) continue;
      Peer& p = peers[i - 1];
      ssize_t n = read(p.socket, buffer.data(), buffer.size());
      if (n > 0) {
        if (first == 0) first = WallSeconds();
        p.in.append(buffer.data(), static_cast<size_t>(n));
      }
      if (n <= 0 || !TakeFrames(p, relp, &messages)) {
        close(p.socket);
        peers.erase(peers.begin() + static_cast<long>(i - 1));
      }
    }
  }
  printf("%.6f %.6f\n", first, WallSeconds());
  return 0;
}

// The message trqlogd makes of one of the bench's lines (an EVENT line of
// trq_line_writer's).
std::string SampleMessage() {
  const std::string record =
      "2026/12/24 10:00:00.123 +00:00,EVENT,0x00000001,bench line,/work/build/linux/bin/trq_line_writer:4242:"
      "/src/bench.cpp:42,\"writer 000 line 000000001\"";
  return trqlogd::forward::FormatSyslogMessage({"benchhost", "BENCH", 16}, record);
}

void SendSession(bool relp, int port, long lines, const std::string& message) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  int on = 1;  // as trqlogd's connections: no frame waits for the next one
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string counted = std::to_string(message.size()) + " " + message;
  const std::string relp_tail = " syslog " + std::to_string(message.size()) + " " + message + "\n";
  Peer p{s, {}};
  long answered = 0, sent = 0;
  unsigned txnr = 1;
  if (relp) {
    std::string open;
    trqlogd::forward::AppendRelpFrame(txnr, "open", "relp_version=0\nrelp_software=forward_peer\ncommands=syslog",
                                      &open);
    WriteAll(s, open.data(), open.size());
    ++txnr;
  }
  std::string out;
  std::vector<char> buffer(1 << 16);
  constexpr long kWindow = 2048;
  constexpr long kBatch = 64;
  while (relp ? answered < lines : sent < lines) {
    out.clear();
    for (long i = 0; i < kBatch && sent < lines && (!relp || sent - answered < kWindow); ++i, ++sent) {
      if (relp) {
        out += std::to_string(txnr++);
        out += relp_tail;
      } else {
        out += counted;
      }
    }
    if (!out.empty()) WriteAll(s, out.data(), out.size());
    if (!relp) continue;
    pollfd fd{s, POLLIN, 0};
    if (poll(&fd, 1, sent - answered < kWindow && sent < lines ? 0 : -1) > 0) {
      ssize_t n = read(s, buffer.data(), buffer.size());
      if (n <= 0) Fail("read");
      p.in.append(buffer.data(), static_cast<size_t>(n));
      trqlogd::forward::RelpFrame frame;
      int taken;
      while ((taken = trqlogd::forward::TakeRelpFrame(&p.in, SIZE_MAX, &frame)) > 0) {
        // The answer to the open (transaction 1) is no message's.
        if (frame.command == "rsp" && frame.txnr != 1) ++answered;
      }
      if (taken < 0) Fail("the collector's answer");
    }
  }
  close(s);
}

int Send(bool relp, int port, long lines, int sessions) {
  const std::string message = SampleMessage();
  double start = WallSeconds();
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) threads.emplace_back(SendSession, relp, port, lines / sessions, message);
  for (std::thread& t : threads) t.join();
  printf("%.3f %zu\n", WallSeconds() - start, message.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (strcmp(argv[1], "sink") != 0 && strcmp(argv[1], "send") != 0) ||
      (strcmp(argv[2], "tcp") != 0 && strcmp(argv[2], "relp") != 0)) {
    fprintf(stderr,
            "usage: forward_peer sink tcp|relp PORT LINES\n"
            "       forward_peer send tcp|relp PORT LINES [SESSIONS]\n");
    return 2;
  }
  bool relp = strcmp(argv[2], "relp") == 0;
  int port = atoi(argv[3]);
  long lines = atol(argv[4]);
  if (strcmp(argv[1], "sink") == 0) return Sink(relp, port, lines);
  return Send(relp, port, lines, argc > 5 ? atoi(argv[5]) : 1);
}
