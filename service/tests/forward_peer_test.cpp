// The real trqlogd forwarding to RELP collectors of the test's own on
// loopback, each playing a script: one that stalls, one that answers with a
// frame of endless length, ones whose error texts carry control characters
// and forged diagnostic lines, and ones that take the connection and then
// fail. What the service does about each is read from its standard error,
// its `--stats` and its memory.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "child_process.h"
#include "gtest/gtest.h"
#include "service_harness.h"
#include "suite_support.h"
#include "test_socket.h"
#include "test_support.h"

namespace trqlogd_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLog[] = "PEER";

std::string Marker(int n) { return "#peer:" + std::to_string(n) + "#"; }

// Writes the numbered lines first .. first + count - 1 through the library,
// in a process of its own.
int WriteLines(int first, int count) {
  if (TRQInitLog(TRQ_TEXT("PEERW"), 1) != 0) return 1;
  trq_test::Text name = trq_test::W(kLog);
  for (int n = first; n < first + count; ++n) {
    _TRQPutEventLog(name.c_str(), trq_test::W(Marker(n)).c_str(), TRQ_TEXT("peer.cpp"), 1, 0x20u, TRQ_TEXT("detail"));
  }
  TRQEndLog();
  return 0;
}

using trq_suite::WaitFor;

// A memory figure of process `pid` in KiB ("VmRSS", or "VmHWM": the most
// it was resident at any time), or -1.
long MemoryKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// What a scripted collector does once the session is open.
enum class Script {
  kHonest,          // acknowledges every message
  kSilent,          // answers the open, then nothing
  kHugeAnswer,      // answers the first message with "rsp 999999999 " and bytes without end
  kRefuseOpen,      // refuses the open with the peer's text
  kRefuseMessages,  // answers every message "500" and the peer's text
  kGarbage,         // answers the first message with an HTTP error
  kCloseMidFrame,   // sends half an answer and closes
};

// A RELP collector on 127.0.0.1 that plays `script` on each connection (the
// script can be changed for the next ones), and keeps what it saw: when each
// connection came, the markers of the messages it acknowledged.
class ScriptedPeer {
 public:
  // The bytes a kHugeAnswer peer sends at most.
  static constexpr size_t kFloodMost = size_t{128} << 20;

  explicit ScriptedPeer(Script script, std::string text = "") : script_(script), text_(std::move(text)) {}
  std::string url() const { return "relp://127.0.0.1:" + std::to_string(peer_.port()); }
  void Become(Script script) { script_ = script; }

  size_t Connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_.size();
  }
  std::vector<Clock::time_point> Accepted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_;
  }
  // When the first message came on a connection (the epoch when none did yet).
  Clock::time_point FirstMessage() {
    std::lock_guard<std::mutex> hold(mutex_);
    return first_message_;
  }
  std::set<std::string> Acknowledged() {
    std::lock_guard<std::mutex> hold(mutex_);
    return acknowledged_;
  }
  size_t flooded() const { return flooded_; }
  bool flood_over() const { return flood_over_; }

 private:
  struct Frame {
    std::string txnr, command, data;
  };

  // Takes the first whole frame of `in` (trqlogd's frames are well formed).
  static bool Take(std::string* in, Frame* f) {
    size_t sp1 = in->find(' '), sp2 = sp1 == std::string::npos ? sp1 : in->find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    size_t end = in->find_first_of(" \n", sp2 + 1);
    if (end == std::string::npos) return false;
    size_t length = std::stoul(in->substr(sp2 + 1, end - sp2 - 1));
    size_t trailer = length == 0 ? end : end + 1 + length;
    if (in->size() <= trailer) return false;
    f->txnr = in->substr(0, sp1);
    f->command = in->substr(sp1 + 1, sp2 - sp1 - 1);
    f->data = length == 0 ? std::string() : in->substr(end + 1, length);
    in->erase(0, trailer + 1);
    return true;
  }

  static std::string Answer(const std::string& txnr, const std::string& data) {
    return txnr + " rsp " + std::to_string(data.size()) + " " + data + "\n";
  }

  // Sends all of `bytes` within 5 s; false when the client is gone or stuck.
  static bool SendAll(int s, const char* bytes, size_t size) {
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (size > 0) {
      ssize_t n = send(s, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() >= give_up) return false;
      pollfd p = {s, POLLOUT, 0};
      poll(&p, 1, 100);
    }
    return true;
  }

  void Serve(trq_test::SocketHandle c, const std::atomic<bool>& stop) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      accepted_.push_back(Clock::now());
    }
    Play(static_cast<int>(c), script_, stop);
  }

  // One connection, until the client ends it, the script does, or the test.
  void Play(int c, Script script, const std::atomic<bool>& stop) {
    std::string in;
    char piece[4096];
    while (!stop) {
      if (!trq_test::ReadableSoon(c)) continue;
      int r = trq_test::Receive(c, piece, sizeof piece);
      if (r <= 0) return;
      in.append(piece, static_cast<size_t>(r));
      Frame f;
      while (Take(&in, &f)) {
        std::string out;
        if (f.command == "open") {
          out = script == Script::kRefuseOpen ? Answer(f.txnr, "500 " + text_) : Answer(f.txnr, "200 OK");
          if (!SendAll(c, out.data(), out.size()) || script == Script::kRefuseOpen) return;
          continue;
        }
        if (f.command == "close") {
          out = Answer(f.txnr, "200 OK");
          SendAll(c, out.data(), out.size());
          return;
        }
        if (f.command != "syslog") continue;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          if (first_message_ == Clock::time_point()) first_message_ = Clock::now();
        }
        switch (script) {
          case Script::kHonest: {
            size_t a = f.data.find("#peer:");
            size_t b = a == std::string::npos ? a : f.data.find('#', a + 1);
            if (b != std::string::npos) {
              std::lock_guard<std::mutex> hold(mutex_);
              acknowledged_.insert(f.data.substr(a, b - a + 1));
            }
            out = Answer(f.txnr, "200 OK");
            break;
          }
          case Script::kSilent: break;
          case Script::kHugeAnswer: Flood(c, f.txnr, stop); return;
          case Script::kRefuseOpen: return;
          case Script::kRefuseMessages: out = Answer(f.txnr, "500 " + text_); break;
          case Script::kGarbage: out = "HTTP/1.1 400 Bad Request\r\n\r\n"; break;
          case Script::kCloseMidFrame:
            out = f.txnr + " rsp 6 20";
            SendAll(c, out.data(), out.size());
            return;
        }
        if (!out.empty() && !SendAll(c, out.data(), out.size())) return;
      }
    }
  }

  // The header of an answer of 999999999 bytes, then bytes for as long as
  // the client takes them (at most kFloodMost).
  void Flood(int c, const std::string& txnr, const std::atomic<bool>& stop) {
    std::string header = txnr + " rsp 999999999 ";
    std::string bytes(64 * 1024, 'x');
    if (SendAll(c, header.data(), header.size())) {
      while (!stop && flooded_ < kFloodMost && SendAll(c, bytes.data(), bytes.size())) flooded_ += bytes.size();
    }
    flood_over_ = true;
  }

  std::atomic<Script> script_;
  const std::string text_;
  std::atomic<size_t> flooded_{0};
  std::atomic<bool> flood_over_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  Clock::time_point first_message_;
  std::set<std::string> acknowledged_;
  trq_test::LoopbackPeer peer_{
      [this](trq_test::SocketHandle c, size_t, const std::atomic<bool>& stop) { Serve(c, stop); }};
};

// The lines of a text (split at LF; a last line without one counts too).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

// The first raw control character (C0 but LF, DEL, C1 as UTF-8 or as a lone
// byte) in `text`, described; empty when there is none.
std::string RawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const bool c1_utf8 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                         static_cast<unsigned char>(text[i + 1]) >= 0x80;
    const bool lone_c1 = b >= 0x80 && b <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xC0);
    if ((b < 0x20 && b != '\n') || b == 0x7F || c1_utf8 || lone_c1) {
      char what[96];
      snprintf(what, sizeof what, "byte 0x%02x at %zu", b, i);
      return what + std::string(" in: ") + text.substr(i > 60 ? i - 60 : 0, 120);
    }
  }
  return "";
}

// Lines of `text` that name `url` (a collector's diagnostics).
size_t LinesAbout(const std::string& text, const std::string& url, const char* also = "") {
  size_t n = 0;
  for (const std::string& line : SplitLines(text)) {
    if (line.find("forward " + url + ":") != std::string::npos && line.find(also) != std::string::npos) ++n;
  }
  return n;
}

class ForwardPeer : public ::testing::Test {
 protected:
  std::vector<std::string> Options(const std::vector<const ScriptedPeer*>& peers, std::vector<std::string> more) {
    std::vector<std::string> options;
    for (const ScriptedPeer* p : peers) options.push_back("--forward=" + p->url());
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }

  void Write(int first, int count) {
    ASSERT_EQ(trq_test::InChild([&] { return WriteLines(first, count); }), 0);
  }

  static bool AllArrived(ScriptedPeer& peer, int count) {
    std::set<std::string> got = peer.Acknowledged();
    for (int n = 0; n < count; ++n) {
      if (got.count(Marker(n)) == 0) return false;
    }
    return true;
  }

  ServiceHarness service_;
};

// A collector that answers the open and then no message holds nothing up:
// after the answer timeout the session is dropped (said once), and the
// lines go out again to the same collector once it answers.
TEST_F(ForwardPeer, StalledCollectorIsLeftAfterTheAnswerTimeout) {
  constexpr int kTimeoutS = 1, kBackoffMostMs = 1000, kLines = 5;
  ScriptedPeer peer(Script::kSilent);
  ASSERT_TRUE(service_.Start(Options({&peer}, {"--forward-answer-timeout=" + std::to_string(kTimeoutS),
                                               "--forward-backoff-max=" + std::to_string(kBackoffMostMs)})))
      << service_.Stderr();
  Write(0, kLines);
  ASSERT_TRUE(WaitFor([&] { return peer.FirstMessage() != Clock::time_point(); }, 60))
      << "no message reached the collector\n"
      << service_.Stderr();
  const Clock::time_point stalled = peer.FirstMessage();
  peer.Become(Script::kHonest);
  // The timeout and one wait before the reconnect, with a wide margin for a loaded machine.
  const double most = kTimeoutS + kBackoffMostMs / 1000.0 + 60;
  EXPECT_TRUE(WaitFor([&] { return AllArrived(peer, kLines); }, most))
      << peer.Acknowledged().size() << " of " << kLines << " acknowledged after " << peer.Connections()
      << " connections\n"
      << service_.Stderr();
  std::vector<Clock::time_point> accepted = peer.Accepted();
  ASSERT_GE(accepted.size(), 2u);
  const int64_t to_reconnect = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[1] - stalled).count();
  printf("FIGURE peer_stall_to_reconnect_ms %lld (answer timeout %d s)\n", static_cast<long long>(to_reconnect),
         kTimeoutS);
  // Not before the timeout (a margin for the two clocks' readings).
  EXPECT_GE(to_reconnect, kTimeoutS * 1000 - 100);
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_EQ(LinesAbout(service_.Stderr(), peer.url(), "acknowledged none"), 1u) << service_.Stderr();
}

// An answer whose header announces 999999999 bytes is refused at its
// header: the service's memory stays as it was while the collector tries
// to send 128 MiB, the session is dropped as a protocol error, and the
// lines get through once the collector answers properly.
TEST_F(ForwardPeer, EndlessAnswerFrameKeepsTheMemoryBounded) {
  constexpr int kLines = 3;
  ScriptedPeer peer(Script::kHugeAnswer);
  ASSERT_TRUE(service_.Start(Options({&peer}, {"--forward-backoff-max=1000"}))) << service_.Stderr();
  const long before = MemoryKib(service_.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  Write(0, kLines);
  // The flood ends when the service drops the connection (or has taken it all).
  EXPECT_TRUE(WaitFor([&] { return peer.flood_over(); }, 120))
      << peer.flooded() << " bytes sent\n"
      << service_.Stderr();
  peer.Become(Script::kHonest);
  EXPECT_TRUE(WaitFor([&] { return AllArrived(peer, kLines); }, 60)) << service_.Stderr();
  const long most = MemoryKib(service_.pid(), "VmHWM");
  printf("FIGURE peer_huge_answer_peak_rss_kib before=%ld after=%ld flooded_bytes=%zu\n", before, most, peer.flooded());
  // Growth bounded by a small part of what the collector tried to send.
  EXPECT_LT(static_cast<size_t>(most - before) * 1024, ScriptedPeer::kFloodMost / 8)
      << "from " << before << " KiB to " << most << " KiB";
  EXPECT_LT(peer.flooded(), ScriptedPeer::kFloodMost) << "the service took the whole flood in";
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_GE(LinesAbout(service_.Stderr(), peer.url(), "no RELP answer"), 1u) << service_.Stderr();
}

// Error texts of collectors (a refused open, a refused message) full of
// control characters, a C1 CSI and forged diagnostic lines reach standard
// error and `trqlogd --stats` escaped: every line there is one the service
// wrote, and no raw control character is in either.
TEST_F(ForwardPeer, CollectorTextIsShownEscaped) {
  std::string forged = "\x1b[31m\a\rred";
  for (int i = 0; i < 41; ++i) forged += "\ntrqlogd: error: FORGED-BY-COLLECTOR";
  forged +=
      "\r\n\xC2\x9B"
      "2J\x9B"
      "end";
  ScriptedPeer refuses_open(Script::kRefuseOpen, forged);
  ScriptedPeer refuses_messages(Script::kRefuseMessages, forged);
  ASSERT_TRUE(service_.Start(Options({&refuses_open, &refuses_messages}, {"--forward-backoff-max=1000"})))
      << service_.Stderr();
  Write(0, 3);
  // Both have failed more than once, and the statistics have both reasons.
  std::string stats;
  const auto reasons = [&stats] {
    size_t n = 0;
    for (size_t at = stats.find("\n  last-error: "); at != std::string::npos;
         at = stats.find("\n  last-error: ", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        service_.RunStats(&stats);
        return refuses_open.Connections() >= 2 && refuses_messages.Connections() >= 2 && reasons() >= 2;
      },
      60))
      << stats << "\n"
      << service_.Stderr();
  EXPECT_EQ(service_.Stop(), 0);
  const std::string err = service_.Stderr();
  for (const std::string& line : SplitLines(err)) {
    EXPECT_EQ(line.compare(0, 9, "trqlogd: "), 0) << "a line the service did not write: " << line;
    EXPECT_NE(line.compare(0, 22, "trqlogd: error: FORGED"), 0) << "a forged line: " << line;
  }
  EXPECT_EQ(RawControl(err), "");
  EXPECT_EQ(RawControl(stats), "");
  for (const std::string& text : {err, stats}) {
    EXPECT_NE(text.find("\\x1b[31m\\x07\\rred\\ntrqlogd: error: FORGED-BY-COLLECTOR\\n"), std::string::npos) << text;
  }
  for (const ScriptedPeer* p : {&refuses_open, &refuses_messages}) {
    EXPECT_NE(stats.find("collector: " + p->url() + "\n"), std::string::npos) << stats;
  }
}

// Collectors that take the connection and then fail (garbage, an error
// answer, half an answer and a close) are tried ever less often, as when
// they refuse connections, and said once, not at every attempt; once they
// answer properly, the lines arrive and the mending is said.
TEST_F(ForwardPeer, FailingCollectorIsTriedLessOftenAndSaidOnce) {
  constexpr int kFirstMs = 500, kMostMs = 4000, kWatchMs = 10000, kLines = 3;
  ScriptedPeer garbage(Script::kGarbage), refuses(Script::kRefuseMessages, "busy"), closes(Script::kCloseMidFrame);
  ScriptedPeer* const peers[] = {&garbage, &refuses, &closes};
  ASSERT_TRUE(
      service_.Start(Options({&garbage, &refuses, &closes}, {"--forward-backoff-max=" + std::to_string(kMostMs)})))
      << service_.Stderr();
  Write(0, kLines);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
  const std::string watched = service_.Stderr();
  std::vector<std::vector<Clock::time_point>> accepted;
  for (ScriptedPeer* p : peers) accepted.push_back(p->Accepted());
  for (ScriptedPeer* p : peers) p->Become(Script::kHonest);
  // The attempts that the doubling waits allow in the watched time, counted
  // from the start (a loaded machine makes fewer, never more).
  size_t allowed = 1;
  for (int64_t at = 0, wait = kFirstMs; at + wait <= kWatchMs; at += wait, wait = std::min<int64_t>(2 * wait, kMostMs))
    ++allowed;
  for (size_t i = 0; i < 3; ++i) {
    const std::string url = peers[i]->url();
    std::vector<Clock::time_point>& a = accepted[i];
    size_t in_watch = 0;
    for (const Clock::time_point& t : a) in_watch += t - start <= std::chrono::milliseconds(kWatchMs) ? 1 : 0;
    const size_t lines = LinesAbout(watched, url);
    printf("FIGURE peer_failing_%zu connections=%zu (allowed %zu) diagnostic_lines=%zu in %d ms\n", i, in_watch,
           allowed, lines, kWatchMs);
    EXPECT_LE(in_watch, allowed) << url << "\n" << watched;
    ASSERT_GE(a.size(), 3u) << url << "\n" << watched;
    // The wait before the last attempt is the doubled one that the attempts
    // before it lead to; half of it is asked, as room for a late accept of
    // the attempt before (a wait reset at each connect stays at kFirstMs).
    const int64_t last_gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(a[a.size() - 1] - a[a.size() - 2]).count();
    const int64_t owed = std::min<int64_t>(int64_t{kFirstMs} << (a.size() - 2), kMostMs);
    EXPECT_GE(last_gap, owed / 2) << url << ": " << a.size() << " connections";
    // "connected" and "connection lost" once, not at every attempt.
    EXPECT_LE(lines, 2u) << url << "\n" << watched;
    EXPECT_EQ(LinesAbout(watched, url, "connection lost"), 1u) << url << "\n" << watched;
  }
  for (ScriptedPeer* p : peers) {
    EXPECT_TRUE(
        WaitFor([&] { return AllArrived(*p, kLines); }, kMostMs / 1000.0 + 60))
        << p->url() << "\n"
        << service_.Stderr();
  }
  EXPECT_EQ(service_.Stop(), 0);
  for (ScriptedPeer* p : peers) {
    EXPECT_EQ(LinesAbout(service_.Stderr(), p->url(), "delivering again"), 1u) << service_.Stderr();
  }
}

}  // namespace
}  // namespace trqlogd_test
