// Forwarding to a real collector (a private rsyslog): numbered lines from
// several writer processes through the real trqlogd, over RELP, RELP over
// TLS, TCP and TLS, with the collector restarted and trqlogd killed. Every
// message that arrives is read as RFC 5424 and checked against the stored
// record.
//
// TRQ_FORWARD_LINES sets the lines per writer (default 2000; the full run
// is 100000).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "child_process.h"
#include "common/record_fields.h"
#include "forward_collector.h"
#include "forward_syslog_parse.h"
#include "gtest/gtest.h"
#include "service_harness.h"
#include "test_support.h"

namespace trqlogd_test {
namespace {

constexpr int kWriters = 8;
constexpr char kLog[] = "FWD";

int LinesPerWriter() {
  const char* v = getenv("TRQ_FORWARD_LINES");
  int n = v != nullptr ? atoi(v) : 0;
  return n > 0 ? n : 2000;
}

std::string Marker(int writer, int seq) { return "#" + std::to_string(writer) + ":" + std::to_string(seq) + "#"; }

// Writes `count` numbered EVENT lines from `first` on as writer `writer`, in
// a process of its own, through the library.
int WriteLines(int writer, int first, int count, const char* log = kLog) {
  if (TRQInitLog(trq_test::W("FWDW" + std::to_string(writer)).c_str(), 1) != 0) return 1;
  trq_test::Text name = trq_test::W(log);
  for (int seq = first; seq < first + count; ++seq) {
    _TRQPutEventLog(name.c_str(), trq_test::W(Marker(writer, seq)).c_str(), TRQ_TEXT("writer.cpp"),
                    static_cast<unsigned>(seq % 1000), 0x10u + static_cast<unsigned>(writer),
                    trq_test::W("detail \"quoted\" ]").c_str());
  }
  TRQEndLog();
  return 0;
}

// The lines of a file (split at LF).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  return out;
}

// What arrived, judged against what trqlogd stored.
struct Arrival {
  size_t messages = 0;
  size_t missing = 0;
  size_t duplicates = 0;
  size_t out_of_order = 0;  // a line that arrived for the first time before an earlier one of its writer
  size_t bad = 0;           // not RFC 5424, or a field that differs from the stored record
  std::string first_bad;
};

class ForwardSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveRsyslog()) GTEST_SKIP() << "rsyslogd with imrelp and the gtls driver, or certtool, is not installed";
    ASSERT_TRUE(collector_.certificates());
    ASSERT_TRUE(collector_.Start()) << collector_.Stderr();
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    hostname_ = host;
  }

  // RELP over TLS goes with the client certificate that the collector asks for.
  std::vector<std::string> Options(Collector::Input input) {
    std::vector<std::string> options = {"--forward=" + collector_.url(input), "--forward-ca=" + collector_.ca_file(),
                                        "--state-dir=" + service_.root() + "/state", "--forward-backoff-max=1000"};
    if (input == Collector::kRelpTls) {
      options.push_back("--forward-cert=" + collector_.client_cert());
      options.push_back("--forward-key=" + collector_.client_key());
    }
    return options;
  }

  // Every stored record of the log, by its marker.
  std::map<std::string, std::string> Stored(const char* log = kLog) {
    std::map<std::string, std::string> out;
    for (const std::string& line : Lines(service_.Content(log))) {
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;
      size_t a = line.find('#');
      size_t b = a == std::string::npos ? a : line.find('#', a + 1);
      if (b != std::string::npos) out[line.substr(a, b - a + 1)] = line;
    }
    return out;
  }

  size_t Distinct(Collector::Input input) {
    std::set<std::string> seen;
    for (const std::string& line : SplitLines(collector_.Received(input))) {
      size_t a = line.find(",#");
      size_t b = a == std::string::npos ? a : line.find('#', a + 2);
      if (b != std::string::npos) seen.insert(line.substr(a + 1, b - a));
    }
    return seen.size();
  }

  // Checks every message against the stored record that its marker names.
  Arrival Judge(Collector::Input input, int per_writer, const char* log = kLog) {
    std::map<std::string, std::string> stored = Stored(log);
    Arrival a;
    std::map<std::string, int> count;
    std::vector<int> next_new(kWriters, 0);
    for (const std::string& line : SplitLines(collector_.Received(input))) {
      ++a.messages;
      SyslogMessage m;
      std::string why;
      auto bad = [&](const std::string& what) {
        if (a.bad++ == 0) a.first_bad = what + ": " + line;
      };
      if (!ParseSyslog(line, &m, &why)) {
        bad(why);
        continue;
      }
      std::vector<trq_tools::Field> f = trq_tools::Fields(m.msg);
      const std::string* text = trq_tools::FieldValue(f, "text");
      auto it = text != nullptr ? stored.find(*text) : stored.end();
      if (it == stored.end() || it->second != m.msg) {
        bad("not a stored record");
        continue;
      }
      auto field = [&f](const char* name) { return *trq_tools::FieldValue(f, name); };
      std::string exe = field("executable");
      std::string time = field("time");
      std::string stamp = time.substr(0, 4) + "-" + time.substr(5, 2) + "-" + time.substr(8, 2) + "T" +
                          time.substr(11, 8) + time.substr(time.size() - 6);
      std::map<std::string, std::string> params = {{"log", log},
                                                   {"code", field("code")},
                                                   {"source", field("source")},
                                                   {"line", field("line")}};
      if (m.pri != 16 * 8 + 5 || m.hostname != hostname_ || m.app != exe.substr(exe.rfind('/') + 1) ||
          m.procid != field("process") || m.msgid != "EVENT" || m.timestamp != stamp || m.params != params || !m.bom) {
        bad("a field differs from the stored record");
        continue;
      }
      int writer = -1, seq = -1;
      sscanf(text->c_str(), "#%d:%d#", &writer, &seq);
      if (writer < 0 || writer >= kWriters) continue;
      if (count[*text]++ > 0) {
        ++a.duplicates;
      } else if (seq != next_new[writer]++) {
        ++a.out_of_order;
        next_new[writer] = seq + 1;
      }
    }
    for (int w = 0; w < kWriters; ++w) {
      for (int s = 0; s < per_writer; ++s) a.missing += count.count(Marker(w, s)) == 0 ? 1 : 0;
    }
    return a;
  }

  void Report(const char* what, const Arrival& a) {
    printf("%s: %zu messages, %zu missing, %zu duplicates, %zu out of order, %zu bad\n", what, a.messages, a.missing,
           a.duplicates, a.out_of_order, a.bad);
    RecordProperty(std::string(what) + "_duplicates", static_cast<int>(a.duplicates));
    RecordProperty(std::string(what) + "_missing", static_cast<int>(a.missing));
    fflush(stdout);  // seen even when a later step of the test fails
  }

  // Starts the writer processes at once, forked here while the test's
  // other work waits (a fork beside a thread that allocates can leave the
  // child stuck on the allocator's lock), and returns a thread that waits
  // for them. A writer that has not finished in 10 minutes is ended by
  // SIGALRM, so that a stuck one fails the test rather than holding it.
  std::thread Writers(int per_writer, int first = 0) {
    std::vector<pid_t> children = trq_test::StartChildren(kWriters, [&](int w) {
      alarm(600);
      return WriteLines(w, first, per_writer);
    });
    return std::thread([children] {
      for (int e : trq_test::WaitChildren(children)) EXPECT_EQ(e, 0);
    });
  }

  Collector collector_;
  ServiceHarness service_;
  std::string hostname_;
};

class ForwardRelp : public ForwardSuite, public ::testing::WithParamInterface<Collector::Input> {};

// Over RELP, plain or over TLS, nothing is lost: the collector restarted
// twice while the lines are written and forwarded, then trqlogd killed and
// started again. The acknowledgements come through the TLS stream as they
// do through TCP.
TEST_P(ForwardRelp, LosesNothingThroughRestartsAndAKill) {
  const Collector::Input input = GetParam();
  const int per_writer = LinesPerWriter();
  const size_t total = static_cast<size_t>(kWriters) * per_writer;
  ASSERT_TRUE(service_.Start(Options(input))) << service_.Stderr();
  std::thread writers = Writers(per_writer);
  for (size_t share : {total / 4, total / 2}) {
    WaitUntil([&] { return Distinct(input) >= share; }, 300);
    ASSERT_TRUE(collector_.Restart()) << collector_.Stderr();
  }
  writers.join();
  service_.Kill();
  ASSERT_TRUE(service_.Start(Options(input))) << service_.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Distinct(input) >= total; }, 600)) << Distinct(input) << " of " << total << "\n"
                                                                        << service_.Stderr();
  EXPECT_EQ(service_.Stop(), 0);
  collector_.Stop();
  Arrival a = Judge(input, per_writer);
  Report(input == Collector::kRelp ? "relp" : "relp_tls", a);
  EXPECT_EQ(a.missing, 0u);
  EXPECT_EQ(a.out_of_order, 0u);
  EXPECT_EQ(a.bad, 0u) << a.first_bad;
}

INSTANTIATE_TEST_SUITE_P(Transports, ForwardRelp, ::testing::Values(Collector::kRelp, Collector::kRelpTls),
                         [](const ::testing::TestParamInfo<Collector::Input>& p) {
                           return std::string(InputName(p.param));
                         });

// RELP over TLS without restarts: every line arrives once, in order, each
// field as stored.
TEST_F(ForwardSuite, RelpOverTlsDeliversEachLineOnce) {
  const int per_writer = LinesPerWriter() / 4 + 1;
  const size_t total = static_cast<size_t>(kWriters) * per_writer;
  ASSERT_TRUE(service_.Start(Options(Collector::kRelpTls))) << service_.Stderr();
  Writers(per_writer).join();
  EXPECT_TRUE(WaitUntil([&] { return Distinct(Collector::kRelpTls) >= total; }, 300))
      << Distinct(Collector::kRelpTls) << " of " << total << "\n"
      << service_.Stderr();
  EXPECT_EQ(service_.Stop(), 0);
  collector_.Stop();
  Arrival a = Judge(Collector::kRelpTls, per_writer);
  Report("relp_tls_once", a);
  EXPECT_EQ(a.missing, 0u);
  EXPECT_EQ(a.duplicates, 0u);
  EXPECT_EQ(a.out_of_order, 0u);
  EXPECT_EQ(a.bad, 0u) << a.first_bad;
}

class ForwardStream : public ForwardSuite, public ::testing::WithParamInterface<Collector::Input> {};

// TCP and TLS: a run without restarts loses nothing; the loss when the
// collector restarts is measured and reported (their window, in docs/central-logging.md).
TEST_P(ForwardStream, NothingLostWithoutRestartsAndTheLossOfARestartMeasured) {
  const Collector::Input input = GetParam();
  const int per_writer = LinesPerWriter();
  const size_t total = static_cast<size_t>(kWriters) * per_writer;
  ASSERT_TRUE(service_.Start(Options(input))) << service_.Stderr();
  Writers(per_writer).join();
  EXPECT_TRUE(WaitUntil([&] { return Distinct(input) >= total; }, 600)) << Distinct(input) << " of " << total;
  Arrival a = Judge(input, per_writer);
  Report(input == Collector::kTcp ? "tcp" : "tls", a);
  EXPECT_EQ(a.missing, 0u);
  EXPECT_EQ(a.duplicates, 0u);
  EXPECT_EQ(a.out_of_order, 0u);
  EXPECT_EQ(a.bad, 0u) << a.first_bad;

  // The same again, with the collector restarted half way.
  std::thread writers = Writers(per_writer, per_writer);
  WaitUntil([&] { return Distinct(input) >= total + total / 2; }, 300);
  ASSERT_TRUE(collector_.Restart());
  writers.join();
  WaitUntil([&] { return Distinct(input) >= 2 * total; }, 60);
  EXPECT_EQ(service_.Stop(), 0);
  collector_.Stop();
  Arrival r = Judge(input, 2 * per_writer);
  Report(input == Collector::kTcp ? "tcp_restart" : "tls_restart", r);
  EXPECT_EQ(r.bad, 0u) << r.first_bad;
}

INSTANTIATE_TEST_SUITE_P(Transports, ForwardStream, ::testing::Values(Collector::kTcp, Collector::kTls),
                         [](const ::testing::TestParamInfo<Collector::Input>& p) {
                           return std::string(InputName(p.param));
                         });

// A delete that takes out the record forwarded last, and a replace of one
// already forwarded: the collector keeps what it has (nothing is recalled),
// and goes on with the records after them, each once; the position is found
// again by content, not by the old offset.
TEST_F(ForwardSuite, RewrittenFileGoesOnAfterWhatWasForwarded) {
  ASSERT_TRUE(service_.Start(Options(Collector::kRelp))) << service_.Stderr();
  ASSERT_EQ(trq_test::InChild([] { return WriteLines(0, 0, 5); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return Distinct(Collector::kRelp) >= 5; }, 60));
  ASSERT_EQ(trq_test::InChild([] {
              if (TRQInitLog(TRQ_TEXT("FWDRW"), 1) != 0) return 1;
              TRQDeleteLog(trq_test::W(kLog).c_str(), TRQ_TEXT("#0:4#"));
              TRQReplaceLog(trq_test::W(kLog).c_str(), TRQ_TEXT("#0:1#"), TRQ_TEXT("#0:1# (edited)"));
              TRQEndLog();
              return 0;
            }),
            0);
  // The rewrite is done when the stored file no longer holds the deleted line.
  ASSERT_TRUE(WaitUntil([&] { return Stored().count("#0:4#") == 0; }, 60));
  ASSERT_EQ(trq_test::InChild([] { return WriteLines(0, 5, 3); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return Distinct(Collector::kRelp) >= 8; }, 60));
  EXPECT_EQ(service_.Stop(), 0);
  collector_.Stop();
  std::vector<std::string> texts;
  for (const std::string& line : SplitLines(collector_.Received(Collector::kRelp))) {
    size_t a = line.find(",#");
    texts.push_back(line.substr(a + 1, line.find(',', a + 1) - a - 1));
  }
  std::vector<std::string> expected = {"#0:0#", "#0:1#", "#0:2#", "#0:3#", "#0:4#", "#0:5#", "#0:6#", "#0:7#"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(service_.Stderr().find("refound=0"), std::string::npos) << service_.Stderr();
}

// `trqlogd --stats` shows each collector as it is: all acknowledged and
// nothing behind while it is up, not connected with the reason once it is
// gone, and its last state after the stop.
TEST_F(ForwardSuite, StatsCommandShowsTheCollector) {
  const std::string url = collector_.url(Collector::kRelp);
  ASSERT_TRUE(service_.Start(Options(Collector::kRelp))) << service_.Stderr();
  ASSERT_EQ(trq_test::InChild([] { return WriteLines(0, 0, 5); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return Distinct(Collector::kRelp) >= 5; }, 60));
  const std::string up = "collector: " + url +
                         "\n  connected: yes\n  sent: 5\n  acknowledged: 5\n  behind-lines: 0\n  behind-bytes: 0\n"
                         "  reconnects: 0\n  refound: 0\n  last-error:\n";
  std::string out;
  int status = -1;
  // The acknowledgements and the file follow within a second or so.
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = service_.RunStats(&out);
        return out.find(up) != std::string::npos;
      },
      60))
      << out;
  EXPECT_EQ(status, 0);

  collector_.Stop();
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = service_.RunStats(&out);
        return out.find("\n  connected: no\n") != std::string::npos;
      },
      60))
      << out;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("  last-error:\n"), std::string::npos) << "a reason is given: " << out;

  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_EQ(service_.RunStats(&out), 5) << out;
  EXPECT_NE(out.find("\ncollector: " + url + "\n  connected: no\n  sent: 5\n  acknowledged: 5\n"), std::string::npos)
      << out;
}

// A collector whose certificate does not chain to the configured
// authority, or does not name the host of the URL, gets nothing, over TLS
// and over RELP over TLS (with the client certificate it asks for); nor
// does one that wants a client certificate when none is configured. The
// statistics say that none was connected.
TEST_F(ForwardSuite, TlsRefusesAnUntrustedCollector) {
  TempDir other;
  ASSERT_TRUE(MakeCertificates(other.native()));
  const std::string by_address = "://127.0.0.1:";
  const std::string other_ca = other.native() + "/ca.pem";
  struct Case {
    const char* name;
    Collector::Input input;
    std::string url, ca;
    bool client_cert;
    const char* warning;  // a part of what trqlogd reports
  };
  const Case cases[] = {
      {"tls, another authority", Collector::kTls, collector_.url(Collector::kTls), other_ca, false, "not trusted"},
      {"tls, a name the certificate lacks", Collector::kTls,
       "tls" + by_address + std::to_string(collector_.port(Collector::kTls)), collector_.ca_file(), false,
       "not trusted"},
      {"relp+tls, another authority", Collector::kRelpTls, collector_.url(Collector::kRelpTls), other_ca, true,
       "not trusted"},
      {"relp+tls, a name the certificate lacks", Collector::kRelpTls,
       "relp+tls" + by_address + std::to_string(collector_.port(Collector::kRelpTls)), collector_.ca_file(), true,
       "not trusted"},
      {"relp+tls, no client certificate", Collector::kRelpTls, collector_.url(Collector::kRelpTls),
       collector_.ca_file(), false, "cannot connect"},
  };
  for (const Case& c : cases) {
    ServiceHarness service;
    std::vector<std::string> options = {"--forward=" + c.url, "--forward-ca=" + c.ca,
                                        "--state-dir=" + service.root() + "/s"};
    if (c.client_cert) {
      options.push_back("--forward-cert=" + collector_.client_cert());
      options.push_back("--forward-key=" + collector_.client_key());
    }
    ASSERT_TRUE(service.Start(options)) << service.Stderr();
    ASSERT_EQ(trq_test::InChild([] { return WriteLines(0, 0, 3); }), 0);
    EXPECT_TRUE(WaitUntil([&] { return service.Stderr().find(c.warning) != std::string::npos; }, 60))
        << c.name << "\n"
        << service.Stderr();
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_NE(service.Stderr().find("connected=0"), std::string::npos) << c.name;
    EXPECT_EQ(Distinct(c.input), 0u) << c.name;
  }
}

}  // namespace
}  // namespace trqlogd_test
