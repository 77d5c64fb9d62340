// The forwarder's parts without a collector: collector URLs and settings,
// the positions file, how stored bytes are cut into records, RELP framing,
// and retention's question to the forwarder.
#include <stdint.h>
#include <string.h>
#if !defined(_WIN32)
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diag.h"
#include "forward/collector_url.h"
#include "forward/forwarder.h"
#include "forward/position.h"
#include "forward/session.h"
#include "gtest/gtest.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/net.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_socket.h"

namespace trqlogd_test {
namespace {

using namespace trqlogd::forward;
namespace os = trqlogd::os;

TEST(CollectorUrlTest, TheFourFormsAndClearErrors) {
  struct Case {
    const char* url;
    bool ok;
    Transport transport;
    const char* host;
    uint16_t port;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {"relp://collector.example:2514", true, Transport::kRelp, "collector.example", 2514, ""},
      {"tcp://10.0.0.1:514", true, Transport::kTcp, "10.0.0.1", 514, ""},
      {"tls://[::1]:6514", true, Transport::kTls, "::1", 6514, ""},
      {"relp+tls://logs.plant:2515", true, Transport::kRelpTls, "logs.plant", 2515, ""},
      {"relp+tls://[fe80::1]:1", true, Transport::kRelpTls, "fe80::1", 1, ""},
      {"relp+tcp://h:2514", false, Transport::kRelp, "", 0, "unknown scheme 'relp+tcp'"},
      {"tls+relp://h:2514", false, Transport::kRelp, "", 0, "unknown scheme 'tls+relp'"},
      {"relp+tls://h", false, Transport::kRelp, "", 0, "no port"},
      {"relp+tls://:2514", false, Transport::kRelp, "", 0, "no host"},
      {"relp+tls://h:99999", false, Transport::kRelp, "", 0, "out of range"},
      {"udp://h:514", false, Transport::kRelp, "", 0, "unknown scheme 'udp'"},
      {"h:514", false, Transport::kRelp, "", 0, "no scheme"},
      {"tcp://h", false, Transport::kRelp, "", 0, "no port"},
      {"tcp://:514", false, Transport::kRelp, "", 0, "no host"},
      {"tcp://h:0", false, Transport::kRelp, "", 0, "out of range"},
      {"tcp://h:65536", false, Transport::kRelp, "", 0, "out of range"},
      {"tcp://h:51x", false, Transport::kRelp, "", 0, "bad port"},
      {"tcp://h/x:514", false, Transport::kRelp, "", 0, "bad host name"},
      {"tls://[::1:6514", false, Transport::kRelp, "", 0, "closing ]"},
  };
  for (const Case& c : cases) {
    CollectorUrl url;
    std::string why;
    ASSERT_EQ(ParseCollectorUrl(c.url, &url, &why), c.ok) << c.url << ": " << why;
    if (c.ok) {
      EXPECT_EQ(url.transport, c.transport) << c.url;
      EXPECT_EQ(url.host, c.host) << c.url;
      EXPECT_EQ(url.port, c.port) << c.url;
    } else {
      EXPECT_NE(why.find(c.error), std::string::npos) << c.url << ": " << why;
      EXPECT_NE(why.find(c.url), std::string::npos) << why;
      EXPECT_NE(why.find("relp+tls://HOST:PORT"), std::string::npos) << why;
    }
  }
}

// What each transport speaks and over what: a slip here would send RELP to
// a syslog port, or lines in the clear to a TLS collector.
TEST(CollectorUrlTest, ProtocolAndStreamOfEachTransport) {
  struct Case {
    Transport transport;
    bool relp, tls;
  };
  const Case cases[] = {
      {Transport::kRelp, true, false},
      {Transport::kTcp, false, false},
      {Transport::kTls, false, true},
      {Transport::kRelpTls, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeaksRelp(c.transport), c.relp) << static_cast<int>(c.transport);
    EXPECT_EQ(OverTls(c.transport), c.tls) << static_cast<int>(c.transport);
  }
}

trqlogd::ParseResult Parse(std::vector<std::string> args, trqlogd::Settings* s, std::string* error) {
  std::vector<char*> argv{const_cast<char*>("trqlogd")};
  for (std::string& a : args) argv.push_back(&a[0]);
  return trqlogd::ParseSettings(static_cast<int>(argv.size()), argv.data(), s, error);
}

TEST(ForwardSettingsTest, OptionsFileAndCommandLine) {
  TempDir temp;
  std::string path = temp.native() + "/trqlogd.conf";
  WriteFile(path, "forward = relp://a:1\nforward = tcp://b:2\nforward-facility = local3\nstate-dir = /s\n");
  trqlogd::Settings s;
  std::string error;
  ASSERT_EQ(Parse({"--config", path}, &s, &error), trqlogd::ParseResult::kRun) << error;
  EXPECT_EQ(s.forwarding.collectors, (std::vector<std::string>{"relp://a:1", "tcp://b:2"}));
  EXPECT_EQ(s.forwarding.facility, 19);
  EXPECT_EQ(s.forwarding.state_dir, "/s");
  // The command line's collectors replace the file's.
  trqlogd::Settings t;
  ASSERT_EQ(Parse({"--config", path, "--forward", "tcp://c:3", "--forward=relp://d:4"}, &t, &error),
            trqlogd::ParseResult::kRun)
      << error;
  EXPECT_EQ(t.forwarding.collectors, (std::vector<std::string>{"tcp://c:3", "relp://d:4"}));
  // Off by default, with a state directory of its own.
  trqlogd::Settings d;
  ASSERT_EQ(Parse({}, &d, &error), trqlogd::ParseResult::kRun);
  EXPECT_TRUE(d.forwarding.collectors.empty());
  EXPECT_FALSE(ForwardConfigOf(d.forwarding).state_dir.empty());
  // A stalled collector is given up within a minute unless told otherwise.
  EXPECT_LE(ForwardConfigOf(d.forwarding).answer_timeout_ms, 60000);
  trqlogd::Settings a;
  ASSERT_EQ(Parse({"--forward-answer-timeout=3"}, &a, &error), trqlogd::ParseResult::kRun) << error;
  EXPECT_EQ(ForwardConfigOf(a.forwarding).answer_timeout_ms, 3000);
}

// Every build takes tls:// and relp+tls:// collectors and a client certificate for them.
TEST(ForwardSettingsTest, TlsCollectorsAndClientCertificatesInEveryBuild) {
  trqlogd::Settings s;
  std::string error;
  ASSERT_EQ(Parse({"--forward=relp://a:1", "--forward=tls://h:6514", "--forward=relp+tls://h:2515",
                   "--forward-cert=c.pem", "--forward-key=k.pem"},
                  &s, &error),
            trqlogd::ParseResult::kRun)
      << error;
  EXPECT_EQ(s.forwarding.collectors, (std::vector<std::string>{"relp://a:1", "tls://h:6514", "relp+tls://h:2515"}));
  EXPECT_EQ(s.forwarding.cert_file, "c.pem");
  EXPECT_EQ(s.forwarding.key_file, "k.pem");
}

TEST(ForwardSettingsTest, BadValuesAreRefusedWithTheirName) {
  const std::vector<std::vector<std::string>> bad = {
      {"--forward=udp://h:1"},
      {"--forward-facility=local8"},
      {"--forward-grace=-1"},
      {"--forward-backoff-max=10"},
      {"--forward-answer-timeout=0"},
      {"--forward-answer-timeout=2s"},
      {"--forward-ca="},
      {"--forward-cert=/c.pem"},
      {"--forward-key=/k.pem"},
  };
  for (const auto& args : bad) {
    trqlogd::Settings s;
    std::string error;
    EXPECT_EQ(Parse(args, &s, &error), trqlogd::ParseResult::kError) << args[0];
    std::string name = args[0].substr(2, args[0].find('=') - 2);
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

TEST(PositionsFileTest, RoundTripAndDamageRefusedWhole) {
  Positions positions;
  Position p;
  p.log = "PUMP";
  p.dir = "/var/log/with\ttab%and\nline";
  p.file = "PUMP2-20240101.log";
  p.generation = 2;
  p.time = 1704024000;
  const char rec[] = "2024/01/01 00:00:00 +00:00,EVENT,x\r\n";
  p.Pass(rec, sizeof rec - 1);
  positions[PositionKey(p.dir, p.log)] = p;
  Position empty;
  empty.log = "ALM";
  empty.dir = "/d";
  positions[PositionKey(empty.dir, empty.log)] = empty;

  std::string text = SerializePositions(positions);
  Positions read;
  std::string why;
  ASSERT_TRUE(ParsePositions(text, &read, &why)) << why;
  ASSERT_EQ(read.size(), 2u);
  const Position& q = read[PositionKey(p.dir, p.log)];
  EXPECT_EQ(q.dir, p.dir);
  EXPECT_EQ(q.file, p.file);
  EXPECT_EQ(q.generation, 2);
  EXPECT_EQ(q.time, p.time);
  EXPECT_EQ(q.offset, sizeof rec - 1);
  EXPECT_EQ(q.recent, p.recent);

  // A file cut short, a field that is no number, another version: nothing taken.
  const std::string damaged[] = {text.substr(0, text.size() - 30), "trqlogd forward positions 2\n",
                                 "trqlogd forward positions 1\nPUMP\t/d\tf\tx\t0\t0\t\n"};
  for (const std::string& d : damaged) {
    Positions kept = read;
    EXPECT_FALSE(ParsePositions(d, &kept, &why));
    EXPECT_EQ(kept.size(), 2u);
  }
}

TEST(PositionTest, AnchorsKeepTheNewestFew) {
  Position p;
  for (int i = 0; i < 20; ++i) {
    std::string r = "1 record " + std::to_string(i) + "\r\n";
    p.Pass(r.data(), r.size());
  }
  ASSERT_EQ(p.recent.size(), kAnchors);
  std::string last = "1 record 19\r\n";
  EXPECT_EQ(p.recent.back(), (Anchor{static_cast<uint32_t>(last.size()), HashBytes(last.data(), last.size())}));
  p.Enter("F2-20240101.log", 2, 7);
  EXPECT_EQ(p.offset, 0u);
  EXPECT_TRUE(p.recent.empty());
}

TEST(CutTest, RecordsWithTheirContinuationLines) {
  struct Case {
    const char* name;
    std::string data;
    bool at_end, finished;
    Cut::Kind kind;
    size_t length;
  };
  const Case cases[] = {
      {"record", "1 a\r\n2 b\r\n", false, false, Cut::kRecord, 5},
      {"continuation joins", "1 a\r\n more\r\n2 b\r\n", false, false, Cut::kRecord, 12},
      {"last record whole at the end", "1 a\r\n more\r\n", true, false, Cut::kRecord, 12},
      {"last record may go on when more is to read", "1 a\r\n more\r\n", false, false, Cut::kNeedMore, 0},
      {"line being written", "1 a", true, false, Cut::kNeedMore, 0},
      {"unfinished line of a finished file", "1 a", true, true, Cut::kRecord, 3},
      {"line before any record", "x\r\n1 a\r\n", false, false, Cut::kSkipped, 3},
      {"LF alone ends no line", "1 a\n2 b\r\n", true, false, Cut::kRecord, 9},
      {"nothing", "", true, true, Cut::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    Cut cut = CutNext(c.data.data(), c.data.size(), c.at_end, c.finished);
    EXPECT_EQ(cut.kind, c.kind) << c.name;
    EXPECT_EQ(cut.length, c.length) << c.name;
  }
  // Inner CR LF become LF; a CR without its LF stays; only the last CR LF goes.
  const std::pair<std::string, std::string> texts[] = {
      {"1 a\r\n more\r\n", "1 a\n more"}, {"1 a\rb\r\n", "1 a\rb"}, {"1 a\r", "1 a\r"},
      {"1 a\r\n\r\n", "1 a\n"},           {"1 a", "1 a"},           {"\r\n", ""},
  };
  for (const auto& t : texts) EXPECT_EQ(RecordText(t.first.data(), t.first.size()), t.second) << t.first;
}

TEST(RelpFrameTest, FramesTakenWholeAndGarbageRefused) {
  std::string in = RelpFrameText(7, "rsp", "200 OK") + RelpFrameText(0, "serverclose", "") + "12 rsp 6 200";
  RelpFrame f;
  ASSERT_EQ(TakeRelpFrame(&in, kRelpAnswerMost, &f), 1);
  EXPECT_EQ(f.txnr, 7u);
  EXPECT_EQ(f.command, "rsp");
  EXPECT_EQ(f.data, "200 OK");
  ASSERT_EQ(TakeRelpFrame(&in, kRelpAnswerMost, &f), 1);
  EXPECT_EQ(f.command, "serverclose");
  EXPECT_EQ(f.data, "");
  EXPECT_EQ(TakeRelpFrame(&in, kRelpAnswerMost, &f), 0);  // the rest has not come
  in += " OK\n";
  ASSERT_EQ(TakeRelpFrame(&in, kRelpAnswerMost, &f), 1);
  EXPECT_EQ(f.txnr, 12u);
  EXPECT_TRUE(in.empty());

  const std::string garbage[] = {"HTTP/1.1 200 OK\r\n\r\n", "1 rsp 3 abcd\n", "x rsp 0\n", std::string(100, 'a')};
  for (std::string g : garbage) EXPECT_EQ(TakeRelpFrame(&g, kRelpAnswerMost, &f), -1) << g;
  EXPECT_EQ(RelpFrameText(3, "syslog", "<13>1 x"), "3 syslog 7 <13>1 x\n");
}

// A frame longer than the bound is refused as soon as its header is there,
// before its data came; one at the bound is awaited and taken.
TEST(RelpFrameTest, FrameLongerThanTheBoundRefusedAtItsHeader) {
  struct Case {
    std::string bytes;
    int taken;
  };
  const std::string at_bound = "1 rsp " + std::to_string(kRelpAnswerMost) + " ";
  const Case cases[] = {
      {"1 rsp 999999999 ", -1},
      {"1 rsp " + std::to_string(kRelpAnswerMost + 1) + " abc", -1},
      {at_bound + std::string(100, 'x'), 0},
      {at_bound + std::string(kRelpAnswerMost, 'x') + "\n", 1},
  };
  for (const Case& c : cases) {
    std::string in = c.bytes;
    RelpFrame f;
    EXPECT_EQ(TakeRelpFrame(&in, kRelpAnswerMost, &f), c.taken) << c.bytes.substr(0, 40);
  }
  // The same header with no bound (our own syslog frames, read by a test's collector) is awaited.
  std::string in = "1 syslog 999999999 <13>";
  RelpFrame f;
  EXPECT_EQ(TakeRelpFrame(&in, SIZE_MAX, &f), 0);
}

// Text from outside is shown as one bounded line of printable UTF-8: the
// controls a terminal obeys and the bytes of no character escaped, the
// backslash too (an escape in the result is always one of ours), and cut
// with a marker. OneLine escapes the same but keeps backslashes, so that it
// leaves what Printable made as it is.
TEST(OutsideTextTest, EscapedOnOneBoundedLine) {
  struct Case {
    const char* what;
    std::string text;
    size_t most;
    std::string printable, one_line;
  };
  const Case cases[] = {
      {"plain", "rsp 500 full", 100, "rsp 500 full", "rsp 500 full"},
      {"line ends and a forged line", "a\r\ntrqlogd: error: FORGED\t.", 100, "a\\r\\ntrqlogd: error: FORGED\\t.",
       "a\\r\\ntrqlogd: error: FORGED\\t."},
      {"escape, bell, DEL, NUL", std::string("\x1b[31m\x07\x7f\0z", 9), 100, "\\x1b[31m\\x07\\x7f\\x00z",
       "\\x1b[31m\\x07\\x7f\\x00z"},
      {"C1 as UTF-8 and as raw bytes",
       "\xC2\x9B"
       "2J\xC2\x80\x9B\x85",
       100, "\\xc2\\x9b2J\\xc2\\x80\\x9b\\x85", "\\xc2\\x9b2J\\xc2\\x80\\x9b\\x85"},
      {"printable UTF-8 kept, broken UTF-8 escaped", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3 \xE2\x82 \xC0\xAF", 100,
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 \\xc3 \\xe2\\x82 \\xc0\\xaf",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 \\xc3 \\xe2\\x82 \\xc0\\xaf"},
      {"backslash", "C:\\state\\x1b", 100, "C:\\\\state\\\\x1b", "C:\\state\\x1b"},
      {"cut with the marker, not inside an escape", std::string(10, 'a') + "\x1b" + std::string(20, 'b'), 16,
       std::string(10, 'a') + std::string(trqlogd::kCutMarker),
       std::string(10, 'a') + std::string(trqlogd::kCutMarker)},
      {"cut not inside a character", std::string(9, 'a') + "\xE2\x82\xAC" + std::string(20, 'b'), 16,
       std::string(9, 'a') + std::string(trqlogd::kCutMarker), std::string(9, 'a') + std::string(trqlogd::kCutMarker)},
      {"at the bound exactly: no cut", std::string(16, 'a'), 16, std::string(16, 'a'), std::string(16, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trqlogd::Printable(c.text, c.most), c.printable) << c.what;
    EXPECT_EQ(trqlogd::OneLine(c.text, c.most), c.one_line) << c.what;
    EXPECT_LE(trqlogd::Printable(c.text, c.most).size(), c.most) << c.what;
    EXPECT_EQ(trqlogd::OneLine(c.printable, c.most), c.printable) << c.what << ": OneLine leaves Printable's text";
  }
  // A gigabyte-long text costs no more than its bound.
  EXPECT_EQ(trqlogd::Printable(std::string(1 << 20, '\n'), 8), "\\n" + std::string(trqlogd::kCutMarker));
}

// A stream that plays the collector's side of RELP: it answers the open at
// once and the syslog frames only when the test says, in any order.
class AnsweringStream : public Stream {
 public:
  bool Write(const char* data, size_t length, std::string*) override {
    written_.append(data, length);
    RelpFrame f;
    while (TakeRelpFrame(&written_, SIZE_MAX, &f) == 1) {
      if (f.command == "open") *answers_ += RelpFrameText(f.txnr, "rsp", "200 OK");
      if (f.command == "syslog") syslog_txnrs_->push_back(f.txnr);
    }
    return true;
  }
  long Read(char* buffer, size_t capacity, int, std::string*) override {
    if (answers_->empty()) return os::kTimedOut;
    size_t n = std::min(capacity, answers_->size());
    memcpy(buffer, answers_->data(), n);
    answers_->erase(0, n);
    return static_cast<long>(n);
  }
  // RELP counts the collector's answers, never this.
  bool Delivered(uint64_t* bytes, std::string*) override {
    *bytes = 0;
    return true;
  }
  std::shared_ptr<std::string> answers_ = std::make_shared<std::string>();
  std::shared_ptr<std::vector<uint32_t>> syslog_txnrs_ = std::make_shared<std::vector<uint32_t>>();

 private:
  std::string written_;
};

// Long enough that no case here sees the collector's silence as a stall.
constexpr int kAnswerTimeoutMs = 600000;

// A RELP session opened over an AnsweringStream, with the stream's answers
// and the transaction numbers of the syslog frames it took in the test's reach.
class RelpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<AnsweringStream> stream(new AnsweringStream);
    answers_ = stream->answers_;
    txnrs_ = stream->syslog_txnrs_;
    session_ = OpenRelpSession(std::move(stream), kAnswerTimeoutMs, &why_);
    ASSERT_NE(session_, nullptr) << why_;
  }

  std::shared_ptr<std::string> answers_;
  std::shared_ptr<std::vector<uint32_t>> txnrs_;
  std::unique_ptr<Session> session_;
  std::string why_;
};

// Many messages are open at once; a message is safe only when it and every
// one before it were answered, whatever the order of the answers.
TEST_F(RelpSessionTest, SafeOnlyUpToTheFirstUnansweredMessage) {
  constexpr uint64_t kMessages = 1000;
  ASSERT_GE(session_->window(), kMessages);
  for (uint64_t id = 1; id <= kMessages; ++id) ASSERT_TRUE(session_->Send("<13>1 m", id, &why_)) << why_;
  uint64_t safe = 0;
  ASSERT_TRUE(session_->Settle(0, &safe, &why_)) << why_;
  ASSERT_EQ(txnrs_->size(), kMessages);
  EXPECT_EQ(safe, 0u);

  // Answered newest first, all but the first of the middle half: the first quarter is safe.
  for (size_t i = kMessages; i-- > kMessages / 4;) {
    if (i != kMessages / 2) *answers_ += RelpFrameText((*txnrs_)[i], "rsp", "200 OK");
  }
  for (size_t i = 0; i < kMessages / 4; ++i) *answers_ += RelpFrameText((*txnrs_)[i], "rsp", "200 OK");
  ASSERT_TRUE(session_->Settle(0, &safe, &why_)) << why_;
  EXPECT_EQ(safe, kMessages / 2);  // ids count from 1: message kMessages / 2 + 1 is unanswered

  // An answer to no open message changes nothing; the missing one completes all.
  *answers_ += RelpFrameText((*txnrs_)[0], "rsp", "200 OK") + RelpFrameText((*txnrs_)[kMessages / 2], "rsp", "200 OK");
  ASSERT_TRUE(session_->Settle(0, &safe, &why_)) << why_;
  EXPECT_EQ(safe, kMessages);

  // A refusal ends the session; what was answered before it stays safe.
  for (uint64_t id = kMessages + 1; id <= kMessages + 3; ++id) ASSERT_TRUE(session_->Send("<13>1 m", id, &why_));
  ASSERT_TRUE(session_->Settle(0, &safe, &why_));
  *answers_ += RelpFrameText((*txnrs_)[kMessages], "rsp", "200 OK") +
               RelpFrameText((*txnrs_)[kMessages + 1], "rsp", "200 OK") +
               RelpFrameText((*txnrs_)[kMessages + 2], "rsp", "500 full");
  EXPECT_FALSE(session_->Settle(0, &safe, &why_));
  EXPECT_NE(why_.find("500 full"), std::string::npos) << why_;
  EXPECT_EQ(safe, kMessages + 2);
}

// The collector ends the session (a restart): the answers that came before
// its close count, so those messages are not sent again.
TEST_F(RelpSessionTest, AnswersBeforeTheCollectorsCloseCount) {
  for (uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(session_->Send("<13>1 m", id, &why_)) << why_;
  uint64_t safe = 0;
  ASSERT_TRUE(session_->Settle(0, &safe, &why_)) << why_;
  for (size_t i = 0; i < 6; ++i) *answers_ += RelpFrameText((*txnrs_)[i], "rsp", "200 OK");
  *answers_ += RelpFrameText(0, "serverclose", "");
  EXPECT_FALSE(session_->Settle(0, &safe, &why_));
  EXPECT_NE(why_.find("ended"), std::string::npos) << why_;
  EXPECT_EQ(safe, 6u);
}

// A diagnostic is one line whatever its arguments hold: a line feed in a
// name or a system's message never starts a line of its own, and no
// control character reaches the terminal; a backslash of a path stays.
TEST(OutsideTextTest, DiagnosticStaysOneLine) {
  ::testing::internal::CaptureStderr();
  trqlogd::Warning("cannot read %s: %s", "C:\\logs\\a\nb", "gone\ntrqlogd: error: FORGED\x1b[2J\xC2\x9B");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "trqlogd: warning: cannot read C:\\logs\\a\\nb: gone\\ntrqlogd: error: FORGED\\x1b[2J\\xc2\\x9b\n");
}

// A collector that answers the open and then nothing, or only transactions
// never sent: once the answer timeout has passed since the oldest message
// on the way was sent (or since the last acknowledgement), the session
// ends with the reason, and what it acknowledged stays safe.
TEST(RelpSessionStallTest, UnansweredMessagesEndTheSessionAfterTheTimeout) {
  constexpr int kTimeoutMs = 300;
  struct Case {
    const char* what;
    bool answers_strangers;  // answers transaction numbers never sent, all the time
  };
  for (const Case& c : {Case{"silent", false}, Case{"answers only strangers", true}}) {
    std::unique_ptr<AnsweringStream> stream(new AnsweringStream);
    std::shared_ptr<std::string> answers = stream->answers_;
    std::shared_ptr<std::vector<uint32_t>> txnrs = stream->syslog_txnrs_;
    std::string why;
    std::unique_ptr<Session> session = OpenRelpSession(std::move(stream), kTimeoutMs, &why);
    ASSERT_NE(session, nullptr) << why;
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(session->Send("<13>1 m", id, &why)) << why;
    uint64_t safe = 0;
    ASSERT_TRUE(session->Settle(0, &safe, &why)) << why;
    *answers += RelpFrameText((*txnrs)[0], "rsp", "200 OK");  // the first is acknowledged
    const auto start = std::chrono::steady_clock::now();
    bool up = true;
    // Bounded by many times the timeout: the session must end well within it.
    while (up && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50 * kTimeoutMs)) {
      if (c.answers_strangers) *answers += RelpFrameText(900000, "rsp", "200 OK");
      up = session->Settle(20, &safe, &why);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(up) << c.what << ": still up after " << took.count() << " ms";
    EXPECT_GE(took.count(), kTimeoutMs - 50) << c.what << ": ended before the timeout";
    EXPECT_NE(why.find("acknowledged none"), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(safe, 1u) << c.what;
  }
}

// A stream that announces a frame of nine digits and then gives bytes for
// as long as it is read: how much the session takes in is counted.
class FloodingStream : public Stream {
 public:
  bool Write(const char* data, size_t length, std::string*) override {
    written_.append(data, length);
    RelpFrame f;
    while (TakeRelpFrame(&written_, SIZE_MAX, &f) == 1) {
      if (f.command == "open") pending_ += RelpFrameText(f.txnr, "rsp", "200 OK");
      if (f.command == "syslog" && !flooding_) {
        pending_ += std::to_string(f.txnr) + " rsp 999999999 ";
        flooding_ = true;
      }
    }
    return true;
  }
  long Read(char* buffer, size_t capacity, int, std::string*) override {
    // The flood ends at kFloodMost, so that a session that takes it all in returns (and fails the test).
    if (pending_.empty() && (!flooding_ || *read_ >= kFloodMost)) return os::kTimedOut;
    size_t n = capacity;
    if (!pending_.empty()) {
      n = std::min(capacity, pending_.size());
      memcpy(buffer, pending_.data(), n);
      pending_.erase(0, n);
    } else {
      memset(buffer, 'x', n);
    }
    *read_ += n;
    return static_cast<long>(n);
  }
  // RELP counts the collector's answers, never this.
  bool Delivered(uint64_t* bytes, std::string*) override {
    *bytes = 0;
    return true;
  }
  std::shared_ptr<size_t> read_ = std::make_shared<size_t>(0);
  static constexpr size_t kFloodMost = 32u << 20;

 private:
  std::string written_, pending_;
  bool flooding_ = false;
};

// An answer that announces 999999999 bytes is a protocol error at its
// header: the session ends having read no more than a piece past it, not
// the announced length.
TEST(RelpSessionStallTest, HugeAnswerRefusedAtItsHeader) {
  std::unique_ptr<FloodingStream> stream(new FloodingStream);
  std::shared_ptr<size_t> read = stream->read_;
  std::string why;
  std::unique_ptr<Session> session = OpenRelpSession(std::move(stream), kAnswerTimeoutMs, &why);
  ASSERT_NE(session, nullptr) << why;
  ASSERT_TRUE(session->Send("<13>1 m", 1, &why)) << why;
  uint64_t safe = 0;
  // Each Settle reads a bounded amount; the frame must be refused within a few.
  bool up = true;
  for (int round = 0; up && round < 100; ++round) up = session->Settle(0, &safe, &why);
  EXPECT_FALSE(up);
  EXPECT_NE(why.find("no RELP answer"), std::string::npos) << why;
  printf("FIGURE relp_huge_answer_bytes_read %zu\n", *read);
  EXPECT_LE(*read, 2 * kRelpAnswerMost + 64 * 1024) << "bytes taken in before the frame was refused";
  EXPECT_EQ(safe, 0u);
}

// A stream that says how much its peer's system has taken as the test sets
// it (`delivered`, or `delivered_later` from the `reads_before_later`th read
// on), and whether the connection is still up. The waits it was asked for
// are kept; it waits for none of them.
class DeliveringStream : public Stream {
 public:
  struct Peer {
    uint64_t written = 0, delivered = 0, delivered_later = 0;
    int reads_before_later = -1;
    bool up = true;
    std::vector<int> waits;
  };
  bool Write(const char*, size_t length, std::string*) override {
    peer_->written += length;
    return true;
  }
  long Read(char*, size_t, int timeout_ms, std::string*) override {
    peer_->waits.push_back(timeout_ms);
    if (peer_->reads_before_later >= 0 && peer_->reads_before_later-- == 0) peer_->delivered = peer_->delivered_later;
    return os::kTimedOut;
  }
  bool Delivered(uint64_t* bytes, std::string* why) override {
    if (!peer_->up) *why = "down";
    *bytes = peer_->delivered;
    return peer_->up;
  }
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
};

// Octet counting: a message is safe once the peer's system acknowledged
// every byte through its end, not when it was merely written; a connection
// that is down adds nothing, and what was safe before stays so.
TEST(OctetCountingSessionTest, SafeOnlyThroughTheLastAcknowledgedByte) {
  std::unique_ptr<DeliveringStream> stream(new DeliveringStream);
  std::shared_ptr<DeliveringStream::Peer> peer = stream->peer_;
  std::unique_ptr<Session> session = OpenOctetCountingSession(std::move(stream));
  // Frames "5 <13>1" .. : message i is "<13>1 " and i x's; its frame ends at ends[i].
  std::vector<uint64_t> ends;
  uint64_t at = 0;
  std::string why;
  for (uint64_t id = 1; id <= 5; ++id) {
    std::string message = "<13>1 " + std::string(id * 10, 'x');
    at += std::to_string(message.size()).size() + 1 + message.size();
    ends.push_back(at);
    ASSERT_TRUE(session->Send(message, id, &why)) << why;
  }
  const struct {
    const char* what;
    uint64_t delivered;
    bool up;
    bool settled;
    uint64_t safe;
  } steps[] = {
      {"written, nothing acknowledged", 0, true, true, 0},
      {"still nothing, a check later", 0, true, true, 0},
      {"one byte short of the first's end", ends[0] - 1, true, true, 0},
      {"the first's end", ends[0], true, true, 1},
      {"within the fourth", ends[3] - 1, true, true, 3},
      {"down after more was acknowledged", ends[4], false, false, 3},
  };
  for (const auto& step : steps) {
    peer->delivered = step.delivered;
    peer->up = step.up;
    uint64_t safe = 99;
    EXPECT_EQ(session->Settle(0, &safe, &why), step.settled) << step.what;
    EXPECT_EQ(safe, step.safe) << step.what;
  }
  EXPECT_EQ(peer->written, ends.back());
}

// A plain collector that sends without pause: what it sends is dropped,
// a bounded amount per check, so that it cannot hold the forwarder's
// thread (the stream stops at kChattyMost, so that a check that reads it
// all returns, and fails the test).
constexpr size_t kChattyMost = 64u << 20;
TEST(OctetCountingSessionTest, ACheckReadsABoundedAmountOfWhatThePeerSends) {
  class ChattyStream : public Stream {
   public:
    bool Write(const char*, size_t length, std::string*) override {
      written_ += length;
      return true;
    }
    long Read(char* buffer, size_t capacity, int, std::string*) override {
      if (*read_ >= kChattyMost) return os::kTimedOut;
      memset(buffer, 'x', capacity);
      *read_ += capacity;
      return static_cast<long>(capacity);
    }
    bool Delivered(uint64_t* bytes, std::string*) override {
      *bytes = written_;
      return true;
    }
    std::shared_ptr<size_t> read_ = std::make_shared<size_t>(0);

   private:
    uint64_t written_ = 0;
  };
  std::unique_ptr<ChattyStream> stream(new ChattyStream);
  std::shared_ptr<size_t> read = stream->read_;
  std::unique_ptr<Session> session = OpenOctetCountingSession(std::move(stream));
  std::string why;
  ASSERT_TRUE(session->Send("<13>1 a", 1, &why)) << why;
  uint64_t safe = 0;
  ASSERT_TRUE(session->Settle(0, &safe, &why)) << why;
  EXPECT_EQ(safe, 1u);
  EXPECT_LT(*read, kChattyMost / 16) << "bytes of the peer read in one check";
}

// A check that waits for acknowledgements ends as soon as some came, not
// at the end of its time: the forwarder can then send the next messages.
TEST(OctetCountingSessionTest, ACheckEndsOnceSomethingIsAcknowledged) {
  std::unique_ptr<DeliveringStream> stream(new DeliveringStream);
  std::shared_ptr<DeliveringStream::Peer> peer = stream->peer_;
  std::unique_ptr<Session> session = OpenOctetCountingSession(std::move(stream));
  std::string why;
  ASSERT_TRUE(session->Send("<13>1 a", 1, &why)) << why;
  ASSERT_TRUE(session->Send("<13>1 b", 2, &why)) << why;
  constexpr int kCheckMs = 60000;
  peer->delivered_later = 9;  // "7 <13>1 a" whole
  peer->reads_before_later = 3;
  uint64_t safe = 0;
  ASSERT_TRUE(session->Settle(kCheckMs, &safe, &why)) << why;
  EXPECT_EQ(safe, 1u);
  int asked = 0;
  for (int w : peer->waits) asked += w;
  EXPECT_LT(asked, kCheckMs) << peer->waits.size() << " waits";
  // Nothing waiting: the check is one wait of its whole time.
  peer->delivered = peer->written;
  ASSERT_TRUE(session->Settle(0, &safe, &why)) << why;
  ASSERT_EQ(safe, 2u);
  peer->waits.clear();
  ASSERT_TRUE(session->Settle(kCheckMs, &safe, &why)) << why;
  EXPECT_EQ(peer->waits.front(), kCheckMs);
}

// Over TLS a Write's bytes count once the socket's bytes through its last
// record are acknowledged (the handshake's bytes come first); ends never
// asked about are merged into later ones, so their count stays bounded and
// only comes later.
TEST(WireCountTest, AWriteCountsOnceItsLastRecordIsAcknowledged) {
  WireCount count;
  count.Put(700);  // the handshake
  count.Put(120);  // a Write of 100 bytes in one record
  count.Wrote(100);
  count.Put(60);  // and one of 40 in two
  count.Put(60);
  count.Wrote(40);
  const struct {
    uint64_t acknowledged, delivered;
  } steps[] = {{0, 0}, {700, 0}, {819, 0}, {820, 100}, {939, 100}, {940, 140}, {5000, 140}};
  for (const auto& step : steps) EXPECT_EQ(count.DeliveredOf(step.acknowledged), step.delivered) << step.acknowledged;

  WireCount unasked;
  for (int i = 0; i < 100000; ++i) {
    unasked.Put(20);
    unasked.Wrote(10);
  }
  // The first write's end was merged away: it counts with a later one.
  EXPECT_EQ(unasked.DeliveredOf(20), 0u);
  uint64_t all = unasked.DeliveredOf(unasked.wire());
  EXPECT_EQ(all, 100000u * 10);
}

// Retention asks before it removes a file that a collector has not got
// all of: refused within the grace, allowed (and said) after it; for the
// free-space floor allowed at once, and said with the file, its log and
// the collector that had not got it.
TEST(RetentionTest, UnfinishedFilesKeptWithinTheGrace) {
  TempDir temp;
  for (int64_t grace : {int64_t{3600}, int64_t{0}}) {
    ForwardConfig config;
    CollectorUrl url;
    std::string why;
    // A port that nothing listens on: the collector stays behind.
    ASSERT_TRUE(ParseCollectorUrl("tcp://127.0.0.1:" + std::to_string(trq_test::FreeLoopbackPort()), &url, &why));
    config.collectors.push_back(url);
    config.state_dir = temp.native() + "/state" + std::to_string(grace);
    config.grace_seconds = grace;
    Forwarder forwarder(config);
    ASSERT_TRUE(forwarder.Start(&why)) << why;
    forwarder.NoteLog("L", temp.native());
    EXPECT_EQ(forwarder.MayRemove("L", temp.native(), "L1-20240101.log", 1, 1704024000, false), grace == 0);
    EXPECT_EQ(forwarder.MayRemove("L", temp.native(), "L1-20240101.log", 1, 1704024000, false), grace == 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(forwarder.MayRemove("L", temp.native(), "L2-20240101.log", 2, 1704024000, true));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(temp.native() + "/L2-20240101.log (log L)"), std::string::npos) << said;
    EXPECT_NE(said.find(url.text), std::string::npos) << said;
    forwarder.Stop();
  }
  // Without collectors nothing is kept.
  Forwarder none{ForwardConfig()};
  EXPECT_TRUE(none.MayRemove("L", temp.native(), "L1-20240101.log", 1, 0, false));
}

}  // namespace
}  // namespace trqlogd_test

namespace trqlogd_test {
namespace {

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A RELP collector of the test's own on loopback: the first connection
// takes every message and answers none, then drops; the ones after it
// acknowledge everything. What each connection got is kept.
class ScriptedRelpCollector {
 public:
  uint16_t port() const { return peer_.port(); }
  // The syslog messages of connection `n` (0, 1, ...).
  std::vector<std::string> Got(size_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    return n < got_.size() ? got_[n] : std::vector<std::string>();
  }

 private:
  // The first connection drops once it has been quiet for this many polls
  // of trq_test::ReadableSoon (20 ms each).
  static constexpr int kQuietPollsBeforeDrop = 10;

  void Serve(trq_test::SocketHandle c, size_t n, const std::atomic<bool>& stop) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      got_.emplace_back();
    }
    std::string in;
    char piece[4096];
    for (int quiet = 0; !stop;) {
      if (!trq_test::ReadableSoon(c)) {
        if (n == 0 && ++quiet >= kQuietPollsBeforeDrop) break;  // the first goes quiet: it drops
        continue;
      }
      quiet = 0;
      int r = trq_test::Receive(c, piece, sizeof piece);
      if (r <= 0) break;
      in.append(piece, static_cast<size_t>(r));
      RelpFrame f;
      while (TakeRelpFrame(&in, SIZE_MAX, &f) == 1) {
        std::string answer;
        if (f.command == "open") answer = RelpFrameText(f.txnr, "rsp", "200 OK");
        if (f.command == "syslog") {
          std::lock_guard<std::mutex> hold(mutex_);
          got_[n].push_back(f.data);
          if (n > 0) answer = RelpFrameText(f.txnr, "rsp", "200 OK");
        }
        std::string why;
        if (!answer.empty()) os::SendAll(c, answer.data(), answer.size(), 5000, &why);
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::vector<std::string>> got_;
  trq_test::LoopbackPeer peer_{
      [this](trq_test::SocketHandle c, size_t n, const std::atomic<bool>& stop) { Serve(c, n, stop); }};
};

// The seam's file calls, as the forwarder uses them: the positions file
// written whole over an old one, reads at offsets of a log file, and the
// errors that tell a missing file from a directory in the way.
TEST(FwdOsTest, FilesReadAndReplacedWhole) {
  TempDir temp;
  std::string why;
  const std::string dir = temp.native() + "/state/deeper";
  ASSERT_TRUE(os::MakeDirectories(dir, &why)) << why;
  EXPECT_TRUE(os::MakeDirectories(dir, &why)) << why;  // there already: fine
  const std::string file = dir + "/p.positions";
  // Flushed or only replaced: the file is the new content whole either way.
  const struct {
    std::string content;
    os::Durability durability;
  } writes[] = {{std::string(100000, 'a'), os::Durability::kDurable},
                {std::string(70000, 'b'), os::Durability::kReplaceOnly},
                {"short", os::Durability::kDurable}};
  for (const auto& w : writes) {
    const std::string& content = w.content;
    ASSERT_TRUE(os::WriteAtomically(file, content, &why, 0600, w.durability)) << why;
    std::string got;
    bool missing = true;
    ASSERT_TRUE(os::ReadWhole(file, &got, &missing, &why)) << why;
    EXPECT_EQ(got, content);  // the old, longer content is gone whole
    EXPECT_FALSE(missing);
  }
  EXPECT_EQ(ReadFile(file + ".tmp"), "");  // no temporary file left behind
  uint64_t size = 0;
  ASSERT_TRUE(os::FileSize(file, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(os::FileSize(dir, &size));  // a directory is not a log file

  char buffer[8] = {};
  EXPECT_EQ(os::ReadAt(file, 2, buffer, sizeof buffer, &why), 3);
  EXPECT_EQ(std::string(buffer, 3), "ort");
  EXPECT_EQ(os::ReadAt(file, 5, buffer, sizeof buffer, &why), 0);   // at the end
  EXPECT_EQ(os::ReadAt(file, 50, buffer, sizeof buffer, &why), 0);  // past it

  std::string got;
  bool missing = false;
  EXPECT_FALSE(os::ReadWhole(dir + "/none", &got, &missing, &why));
  EXPECT_TRUE(missing);
  EXPECT_EQ(os::ReadAt(dir + "/none", 0, buffer, sizeof buffer, &why), -1);
  EXPECT_NE(why.find("none"), std::string::npos) << why;
  // A file where a directory should be made.
  EXPECT_FALSE(os::MakeDirectories(file + "/sub", &why));
  EXPECT_NE(why.find("p.positions"), std::string::npos) << why;
}

// A file of the state directory is taken only when it is a regular file of
// at most the bound; whatever else stands at its name (or a link to
// anything) is told apart from a missing file and from a read that failed,
// and is never followed nor waited for.
TEST(FwdOsTest, StateFilesAreTakenOnlyAsRegularFilesWithinTheBound) {
  TempDir temp;
  const std::string path = temp.native() + "/state.file";
  const std::string regular = temp.native() + "/regular";
  WriteFile(regular, "0123456789");
  struct Case {
    const char* what;
    std::function<bool()> plant;
    size_t bound;
    os::StateRead read;
    const char* why;  // a part of the reason; the content is "0123456789" when read
  };
  const Case cases[] = {
    {"missing", [] { return true; }, 16, os::StateRead::kMissing, ""},
    {"regular", [&] { return std::filesystem::copy_file(regular, path); }, 16, os::StateRead::kRead, ""},
    {"exactly the bound", [&] { return std::filesystem::copy_file(regular, path); }, 10, os::StateRead::kRead, ""},
    {"one byte more than the bound", [&] { return std::filesystem::copy_file(regular, path); }, 9,
     os::StateRead::kTooLarge, "holds 10 bytes, more than 9"},
    {"a directory", [&] { return std::filesystem::create_directory(path); }, 16, os::StateRead::kNotAFile,
     "is a directory"},
#if !defined(_WIN32)
    {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }, 16, os::StateRead::kNotAFile, "is not a regular file"},
    {"a link to a regular file", [&] { return symlink(regular.c_str(), path.c_str()) == 0; }, 16,
     os::StateRead::kNotAFile, "is a symbolic link"},
    {"a link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()) == 0; }, 16, os::StateRead::kNotAFile,
     "is a symbolic link"},
    {"a socket",
     [&] {
       struct sockaddr_un address = {};
       address.sun_family = AF_UNIX;
       if (path.size() >= sizeof address.sun_path) return false;
       memcpy(address.sun_path, path.c_str(), path.size());
       const int s = socket(AF_UNIX, SOCK_STREAM, 0);
       const bool bound = s >= 0 && bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
       if (s >= 0) close(s);
       return bound;
     },
     16, os::StateRead::kNotAFile, "is not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    ASSERT_TRUE(c.plant()) << c.what;
    std::string content = "left over", why;
    EXPECT_EQ(os::ReadStateFile(path, c.bound, &content, &why), c.read) << c.what << ": " << why;
    EXPECT_EQ(content, c.read == os::StateRead::kRead ? "0123456789" : "") << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }

  // Set aside under a new name, never over a file that is there.
  const std::string aside = path + ".bad-1";
  std::string why;
  ASSERT_TRUE(os::RenameNoReplace(regular, aside, &why)) << why;
  EXPECT_EQ(ReadFile(aside), "0123456789");
  WriteFile(regular, "new");
  EXPECT_FALSE(os::RenameNoReplace(regular, aside, &why));
  EXPECT_EQ(ReadFile(aside), "0123456789");
  EXPECT_NE(why.find(aside), std::string::npos) << why;

  // An offset beyond any file a system can hold is past the end, not an
  // error to try again for ever.
  char buffer[8];
  for (uint64_t offset : {uint64_t{INT64_MAX} - 4, uint64_t{INT64_MAX}, uint64_t{UINT64_MAX} - 8}) {
    EXPECT_EQ(os::ReadAt(aside, offset, buffer, sizeof buffer, &why), 0) << offset << ": " << why;
  }
}

// A positions file that is no file (here a directory at its name) keeps
// neither the forwarder nor the service from starting: it is moved aside
// and every log starts from its oldest file.
TEST(ForwarderTest, PositionsThatAreNoFileAreSetAside) {
  TempDir temp;
  ForwardConfig config;
  CollectorUrl url;
  std::string why;
  ASSERT_TRUE(ParseCollectorUrl("tcp://127.0.0.1:" + std::to_string(trq_test::FreeLoopbackPort()), &url, &why));
  config.collectors.push_back(url);
  config.state_dir = temp.native() + "/state";
  const std::string positions =
      config.state_dir + "/forward-tcp___127_0_0_1_" + std::to_string(url.port) + ".positions";
  ASSERT_TRUE(std::filesystem::create_directories(positions));
  Forwarder forwarder(config);
  EXPECT_TRUE(forwarder.Start(&why)) << why;
  forwarder.Stop();
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(config.state_dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".positions.bad-") != std::string::npos) aside.push_back(name);
  }
  EXPECT_EQ(aside.size(), 1u);
  EXPECT_FALSE(std::filesystem::is_directory(positions));
}

// The seam's sockets: a refused connection names its address, a quiet peer
// is a time-out and not an error, and a closed one is the end of the stream
// after the bytes it sent.
TEST(FwdOsTest, SocketsConnectTimeOutAndEnd) {
  std::string why;
  const uint16_t nobody = trq_test::FreeLoopbackPort();
  EXPECT_EQ(os::Connect("127.0.0.1", nobody, 5000, &why), os::kNoSocket);
  EXPECT_NE(why.find("127.0.0.1:" + std::to_string(nobody)), std::string::npos) << why;

  uint16_t port = 0;
  trq_test::SocketHandle listener = trq_test::ListenOnLoopback(0, false, &port);
  ASSERT_NE(listener, trq_test::kNoSocket);
  os::Socket s = os::Connect("127.0.0.1", port, 5000, &why);
  ASSERT_NE(s, os::kNoSocket) << why;
  trq_test::SocketHandle peer = trq_test::AcceptConnection(listener);
  ASSERT_NE(peer, trq_test::kNoSocket);
  char buffer[16];
  EXPECT_EQ(os::Receive(s, buffer, sizeof buffer, 0, &why), os::kTimedOut);
  EXPECT_EQ(os::Receive(s, buffer, sizeof buffer, 50, &why), os::kTimedOut);
  ASSERT_TRUE(os::SendAll(s, "ping", 4, 5000, &why)) << why;
  std::string got;
  while (got.size() < 4) {
    int n = trq_test::Receive(peer, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping");
  ASSERT_TRUE(os::SendAll(peer, "pong", 4, 5000, &why)) << why;
  trq_test::CloseSocket(peer);
  got.clear();
  long n = 0;
  while ((n = os::Receive(s, buffer, sizeof buffer, 5000, &why)) > 0) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << why;  // the end of the stream, not a time-out or a failure
  EXPECT_EQ(got, "pong");
  os::CloseSocket(s);
  trq_test::CloseSocket(listener);
}

// What the system says a socket still holds: what the peer's system has
// not yet got never counts as taken; on Linux, once the peer's system has
// everything, nothing is held, and a reset connection is no longer counted.
TEST(FwdOsTest, UnacknowledgedNeverCountsWhatThePeerLacks) {
  uint16_t port = 0;
  trq_test::SocketHandle listener = trq_test::ListenOnLoopback(0, false, &port);
  ASSERT_NE(listener, trq_test::kNoSocket);
  std::string why;
  os::Socket s = os::Connect("127.0.0.1", port, 5000, &why);
  ASSERT_NE(s, os::kNoSocket) << why;
  trq_test::SocketHandle peer = trq_test::AcceptConnection(listener);
  ASSERT_NE(peer, trq_test::kNoSocket);
  const std::string bytes(48 * 1024, 'b');
  uint64_t written = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(os::SendAll(s, bytes.data(), bytes.size(), 5000, &why)) << why;
    written += bytes.size();
    uint64_t held = 0;
    ASSERT_TRUE(os::Unacknowledged(s, written, &held, &why)) << why;
    ASSERT_LE(held, written);
    // The peer only gains bytes while it reads none: asked after, it has
    // at least what the sender's system counted as taken before.
    long waiting = trq_test::BytesWaiting(peer);
    ASSERT_GE(waiting, 0);
    EXPECT_LE(written - held, static_cast<uint64_t>(waiting)) << "after " << written << " bytes";
  }
#if !defined(_WIN32)
  // The peer's system has room for all of it: it is taken within moments.
  uint64_t held = written;
  for (int polls = 0; held > 0 && polls < 500; ++polls) {
    ASSERT_TRUE(os::Unacknowledged(s, written, &held, &why)) << why;
    if (held > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(held, 0u) << "the peer took " << trq_test::BytesWaiting(peer) << " of " << written;
  // Closed with unread bytes, the peer resets the connection.
  trq_test::CloseSocket(peer);
  peer = trq_test::kNoSocket;
  bool up = true;
  for (int polls = 0; up && polls < 500; ++polls) {
    up = os::Unacknowledged(s, written, &held, &why);
    if (up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(up) << "a reset connection still counts";
#endif
  if (peer != trq_test::kNoSocket) trq_test::CloseSocket(peer);
  os::CloseSocket(s);
  trq_test::CloseSocket(listener);
}

// A forwarder's settings for a RELP collector at `port` on the loopback,
// its state under `temp`, quick to reconnect.
ForwardConfig RelpConfig(uint16_t port, const TempDir& temp) {
  ForwardConfig config;
  CollectorUrl url;
  std::string why;
  EXPECT_TRUE(ParseCollectorUrl("relp://127.0.0.1:" + std::to_string(port), &url, &why)) << why;
  config.collectors.push_back(url);
  config.state_dir = temp.native() + "/state";
  config.backoff_first_ms = 50;
  return config;
}

std::string Record(const std::string& log, int n) {
  return "2024/01/01 00:00:00 +00:00,EVENT,0x00000001," + log + "-" + std::to_string(n) + ",app:1:s.cpp:1,\"\"\r\n";
}

// Nothing the collector did not acknowledge counts as sent: after a
// connection that took messages and dropped them, every record of every
// log goes out again, also of a log first met while others were on the way.
TEST(ForwarderTest, UnacknowledgedRecordsOfEveryLogAreSentAgain) {
  TempDir temp;
  ScriptedRelpCollector collector;
  const char* const logs[] = {"A", "B"};
  for (const char* log : logs) {
    std::string content;
    for (int i = 0; i < 20; ++i) content += Record(log, i);
    WriteFile(temp.native() + "/" + log + "1-20240101.log", content);
  }
  ForwardConfig config = RelpConfig(collector.port(), temp);
  std::string why;
  config.hostname = "h";
  Forwarder forwarder(config);
  for (const char* log : logs) forwarder.NoteLog(log, temp.native());
  ASSERT_TRUE(forwarder.Start(&why)) << why;
  auto all_arrived = [&] {
    std::set<std::string> texts;
    for (const std::string& m : collector.Got(1)) texts.insert(m.substr(m.rfind(",0x00000001,") + 12, 4));
    return texts.size() == 40;
  };
  EXPECT_TRUE(WaitUntil(all_arrived, 60)) << collector.Got(1).size() << " on the second connection";
  EXPECT_EQ(collector.Got(0).size(), 40u);  // the first connection had them all, unanswered
  // The statistics: sent twice, acknowledged once, one reconnect, nothing behind.
  EXPECT_TRUE(WaitUntil(
      [&] {
        CollectorStatus st = forwarder.Status()[0];
        return st.safe == 40 && st.behind_bytes == 0 && st.behind_lines == 0;
      },
      30));
  CollectorStatus st = forwarder.Status()[0];
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.sent, 80u);
  EXPECT_EQ(st.reconnects, 1u);
  EXPECT_NE(st.last_error.find("closed"), std::string::npos) << st.last_error;
  EXPECT_NE(forwarder.StatusLine().find("sent=80 acknowledged=40 behind-lines=0 behind-bytes=0 reconnects=1"),
            std::string::npos)
      << forwarder.StatusLine();
  forwarder.Stop();
  // Acknowledged, so saved: a new start sends nothing again.
  std::string saved =
      ReadFile(config.state_dir + "/forward-relp___127_0_0_1_" + std::to_string(collector.port()) + ".positions");
  EXPECT_NE(saved.find("A1-20240101.log"), std::string::npos) << saved;
  EXPECT_NE(saved.find("B1-20240101.log"), std::string::npos) << saved;
}

// The saved position is the one after the last record that the collector
// acknowledged: its offset and the anchors of the records (and of a line
// before any record) that the cursor passed, as a position that passed
// them one by one has them.
TEST(ForwarderTest, SavedPositionIsTheOneAfterEveryAcknowledgedRecord) {
  TempDir temp;
  ScriptedRelpCollector collector;
  std::string content = "not a record\r\n";
  for (int i = 0; i < 30; ++i) content += Record("A", i) + (i % 7 == 3 ? " continued\r\n" : "");
  WriteFile(temp.native() + "/A1-20240101.log", content);
  Position expected;
  for (size_t at = 0; at < content.size();) {
    Cut cut = CutNext(content.data() + at, content.size() - at, true, true);
    ASSERT_NE(cut.kind, Cut::kNeedMore);
    expected.Pass(content.data() + at, cut.length);
    at += cut.length;
  }
  ForwardConfig config = RelpConfig(collector.port(), temp);
  std::string why;
  Forwarder forwarder(config);
  forwarder.NoteLog("A", temp.native());
  ASSERT_TRUE(forwarder.Start(&why)) << why;
  EXPECT_TRUE(WaitUntil([&] { return forwarder.Status()[0].safe == 30; }, 60)) << forwarder.StatusLine();
  forwarder.Stop();
  Positions saved;
  ASSERT_TRUE(ParsePositions(
      ReadFile(config.state_dir + "/forward-relp___127_0_0_1_" + std::to_string(collector.port()) + ".positions"),
      &saved, &why))
      << why;
  ASSERT_EQ(saved.size(), 1u);
  const Position& p = saved.begin()->second;
  EXPECT_EQ(p.file, "A1-20240101.log");
  EXPECT_EQ(p.offset, content.size());
  EXPECT_TRUE(p.recent == expected.recent);
}

// A RELP collector that answers the open and closes at once, on every
// connection; when each connection came is kept.
class OpenThenClosePeer {
 public:
  uint16_t port() const { return peer_.port(); }
  std::vector<std::chrono::steady_clock::time_point> Accepted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_;
  }

 private:
  void Serve(trq_test::SocketHandle c, const std::atomic<bool>& stop) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      accepted_.push_back(std::chrono::steady_clock::now());
    }
    std::string in;
    char piece[1024];
    RelpFrame f;
    // The open comes at once; 100 polls of 20 ms bound the wait for it.
    for (int polls = 0; !stop && polls < 100 && TakeRelpFrame(&in, SIZE_MAX, &f) != 1; ++polls) {
      if (!trq_test::ReadableSoon(c)) continue;
      int r = trq_test::Receive(c, piece, sizeof piece);
      if (r <= 0) break;
      in.append(piece, static_cast<size_t>(r));
    }
    std::string answer = RelpFrameText(f.txnr, "rsp", "200 OK"), why;
    if (f.command == "open") os::SendAll(c, answer.data(), answer.size(), 5000, &why);
  }

  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  trq_test::LoopbackPeer peer_{
      [this](trq_test::SocketHandle c, size_t, const std::atomic<bool>& stop) { Serve(c, stop); }};
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A collector that keeps failing after the open is said once ("connected",
// "connection lost"), then only as a reminder at its rate, with the number
// of attempts; the wait between attempts grows to its most.
TEST(ForwarderTest, RepeatedFailureIsSaidOnceThenRemindedAtItsRate) {
  constexpr int64_t kRemindMs = 400;
  TempDir temp;
  OpenThenClosePeer peer;
  ForwardConfig config = RelpConfig(peer.port(), temp);
  config.backoff_first_ms = 20;
  config.backoff_most_ms = 40;
  config.remind_every_ms = kRemindMs;
  const std::string about = "forward " + config.collectors[0].text + ": ";
  Forwarder forwarder(config);
  std::string why;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(forwarder.Start(&why)) << why;
  // Until the peer has seen attempts over three reminder periods.
  const bool long_enough = WaitUntil(
      [&] {
        auto a = peer.Accepted();
        return a.size() >= 2 && a.back() - a.front() >= std::chrono::milliseconds(3 * kRemindMs);
      },
      60);
  forwarder.Stop();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(long_enough) << said;
  auto accepted = peer.Accepted();
  const int64_t span =
      std::chrono::duration_cast<std::chrono::milliseconds>(accepted.back() - accepted.front()).count();
  EXPECT_EQ(CountOf(said, about + "connected"), 1u) << said;
  EXPECT_EQ(CountOf(said, about + "connection lost: the collector closed the connection"), 1u) << said;
  const size_t reminders = CountOf(said, about + "still failing: ");
  EXPECT_GE(reminders, 1u) << said;
  EXPECT_LE(reminders, static_cast<size_t>(span / kRemindMs) + 1) << span << " ms\n" << said;
  EXPECT_NE(said.find(" attempts since "), std::string::npos) << said;
  EXPECT_EQ(forwarder.Status()[0].reconnects + 1, accepted.size());
}

}  // namespace
}  // namespace trqlogd_test
