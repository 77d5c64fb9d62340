// trqlogd.exe forwards over RELP and over TLS (SChannel) to a real
// collector: a private rsyslog on Linux, started by forward_wine_test.sh,
// which runs this program under Wine. Writer processes write numbered lines
// through the DLL; every line arrives once, in each writer's order, and
// every message read as RFC 5424 matches the stored record field by field.
// A TLS collector whose certificate the service must not trust gets nothing.
#include <winsock2.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/record_fields.h"
#include "forward_syslog_parse.h"
#include "gtest/gtest.h"
#include "service_harness.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 750;
constexpr char kLog[] = "FWD";

std::vector<std::string> SplitAtLf(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  return out;
}

// The #WRITER:SEQ# marker of a stored record or a message; empty if none.
std::string MarkerIn(const std::string& line) {
  size_t a = line.find(",#");
  size_t b = a == std::string::npos ? a : line.find('#', a + 2);
  return b == std::string::npos ? std::string() : line.substr(a + 1, b - a);
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string ThisHostName() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// What the script tells about its collector's input NAME: the port
// (TRQ_TEST_NAME_PORT) and the file (TRQ_TEST_NAME_FILE, a Windows path)
// where rsyslog writes what came; empty when not run by the script.
struct CollectorInput {
  std::string port, received;
};

std::string Environment(const std::string& name) {
  const char* value = getenv(("TRQ_TEST_" + name).c_str());
  return value != nullptr ? value : "";
}

CollectorInput InputOf(const std::string& name) { return {Environment(name + "_PORT"), Environment(name + "_FILE")}; }

// Writers 0 .. kWriters-1 write through the service that forwards with
// `forward_options`; checks what arrived in `received`.
void ExpectEveryLineOnceWithItsFields(const std::vector<std::string>& forward_options, const std::string& received) {
  const size_t total = size_t{kWriters} * kLinesPerWriter;
  auto distinct = [&] {
    std::set<std::string> seen;
    for (const std::string& line : SplitAtLf(ReadFile(received))) seen.insert(MarkerIn(line));
    seen.erase(std::string());
    return seen.size();
  };

  ServiceHarness service;
  std::vector<std::string> options = forward_options;
  options.insert(options.end(), {"--state-dir=" + service.root() + "\\state", "--forward-backoff-max=1000"});
  ASSERT_TRUE(service.Start(options)) << service.Stderr();
  std::vector<std::unique_ptr<trq_test::Program>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back(new trq_test::Program);
    ASSERT_TRUE(writers.back()->Start("trqlogd_forward_writer.exe",
                                      {std::to_string(w), std::to_string(kLinesPerWriter)}, "",
                                      service.root() + "\\writer.err"));
  }
  for (auto& writer : writers) {
    bool exited = false;
    int status = -1;
    ASSERT_TRUE(writer->Wait(&exited, &status));
    EXPECT_TRUE(exited && status == 0) << status << ": " << ReadFile(service.root() + "\\writer.err");
  }
  EXPECT_TRUE(WaitUntil([&] { return distinct() >= total; }, 300)) << distinct() << " of " << total << " arrived\n"
                                                                   << service.Stderr();
  EXPECT_EQ(service.Stop(), 0) << service.Stderr();

  std::map<std::string, std::string> stored;
  for (const std::string& line : Lines(service.Content(kLog))) {
    if (!MarkerIn(line).empty()) stored[MarkerIn(line)] = line;
  }
  ASSERT_EQ(stored.size(), total);
  const std::string host = ThisHostName();
  std::map<std::string, int> times_arrived;
  std::vector<int> next(kWriters, 0);
  size_t out_of_order = 0;
  for (const std::string& line : SplitAtLf(ReadFile(received))) {
    SyslogMessage m;
    std::string why;
    ASSERT_TRUE(ParseSyslog(line, &m, &why)) << why << ": " << line;
    auto it = stored.find(MarkerIn(m.msg));
    ASSERT_TRUE(it != stored.end() && it->second == m.msg) << "not a stored record: " << line;
    std::vector<trq_tools::Field> f = trq_tools::Fields(m.msg);
    auto field = [&f](const char* name) { return *trq_tools::FieldValue(f, name); };
    const std::string time = field("time");
    const std::string stamp = time.substr(0, 4) + "-" + time.substr(5, 2) + "-" + time.substr(8, 2) + "T" +
                              time.substr(11, 8) + time.substr(time.size() - 6);
    const std::map<std::string, std::string> params = {{"log", kLog},
                                                       {"code", field("code")},
                                                       {"source", field("source")},
                                                       {"line", field("line")}};
    EXPECT_EQ(m.pri, 16 * 8 + 5) << line;  // local0, notice for EVENT
    EXPECT_EQ(m.hostname, host);
    EXPECT_EQ(m.app, "trqlogd_forward_writer") << line;  // the program's name without its .exe
    EXPECT_EQ(m.procid, field("process"));
    EXPECT_EQ(m.msgid, "EVENT");
    EXPECT_EQ(m.timestamp, stamp) << line;
    EXPECT_EQ(m.params, params) << line;
    EXPECT_TRUE(m.bom);
    if (times_arrived[it->first]++ > 0) continue;
    int writer = -1, seq = -1;
    sscanf(it->first.c_str(), "#%d:%d#", &writer, &seq);
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << line;
    if (seq != next[writer]) ++out_of_order;
    next[writer] = seq + 1;
  }
  size_t missing = 0, duplicates = 0;
  for (const auto& s : stored) {
    missing += times_arrived.count(s.first) == 0 ? 1 : 0;
    duplicates += times_arrived.count(s.first) != 0 ? times_arrived[s.first] - 1 : 0;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(out_of_order, 0u);
}

TEST(WindowsForwarding, EveryLineArrivesOnceOverRelpWithItsFields) {
  const CollectorInput relp = InputOf("RELP");
  if (relp.port.empty()) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the collector";
  ExpectEveryLineOnceWithItsFields({"--forward=relp://127.0.0.1:" + relp.port}, relp.received);
}

// Over TLS to the input that takes any client, by the name its
// certificate carries or by the address it carries, and with a client
// certificate (its key in either PEM form) to the inputs that require one;
// RELP in TLS, with the client certificate that imrelp requires there.
TEST(WindowsForwarding, EveryLineArrivesOnceOverTlsWithItsFields) {
  if (Environment("CA").empty()) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the collector";
  const std::string cert = "--forward-cert=" + Environment("CLIENT_CERT");
  struct Case {
    const char* name;
    const char* scheme;
    const char* input;
    const char* host;
    std::vector<std::string> client;
  };
  const Case cases[] = {
      {"by the name, no client certificate", "tls", "TLS", "localhost", {}},
      {"by the address", "tls", "ADDRESS", "127.0.0.1", {}},
      {"a client certificate, its key in PKCS #1",
       "tls",
       "CLIENT_PKCS1",
       "localhost",
       {cert, "--forward-key=" + Environment("CLIENT_KEY")}},
      {"a client certificate, its key in PKCS #8",
       "tls",
       "CLIENT_PKCS8",
       "localhost",
       {cert, "--forward-key=" + Environment("CLIENT_PKCS8_KEY")}},
      {"RELP in TLS, with the client certificate",
       "relp+tls",
       "RELP_TLS",
       "localhost",
       {cert, "--forward-key=" + Environment("CLIENT_KEY")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectorInput tls = InputOf(c.input);
    std::vector<std::string> options = {"--forward=" + std::string(c.scheme) + "://" + c.host + ":" + tls.port,
                                        "--forward-ca=" + Environment("CA")};
    options.insert(options.end(), c.client.begin(), c.client.end());
    ExpectEveryLineOnceWithItsFields(options, tls.received);
  }
}

// A collector whose certificate is signed by another authority than the
// configured one, has expired, or does not carry the name or address of
// the URL gets no line; nor does one when our client key is not our
// certificate's, or one that answers TLS with something else. The service
// says why.
TEST(WindowsForwarding, TlsSendsNothingWhereItMustNot) {
  const std::string ca = Environment("CA"), other_ca = Environment("OTHER_CA");
  if (ca.empty()) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the collector";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> options;
    std::string error;
  };
  const std::string tls_port = InputOf("TLS").port, client_port = InputOf("CLIENT_PKCS1").port;
  const std::string expired_port = InputOf("EXPIRED").port, address_port = InputOf("ADDRESS").port;
  const Case cases[] = {
      {"another authority",
       "tls://localhost:" + tls_port,
       {"--forward-ca=" + other_ca},
       "not trusted: it does not chain to an authority of " + other_ca},
      {"an address the certificate lacks",
       "tls://127.0.0.1:" + tls_port,
       {"--forward-ca=" + ca},
       "not trusted: it does not name the host 127.0.0.1"},
      {"a name the certificate lacks",
       "tls://localhost:" + address_port,
       {"--forward-ca=" + ca},
       "not trusted: it does not name the host localhost"},
      {"a collector that closes at the handshake",
       "tls://localhost:" + InputOf("RELP").port,
       {"--forward-ca=" + ca},
       "TLS handshake with localhost: the collector closed the connection"},
      {"a collector that refuses the handshake",
       "tls://localhost:" + InputOf("REFUSING").port,
       {"--forward-ca=" + ca},
       "TLS handshake with localhost: 0x8009"},  // an SEC_E_ status
      {"an expired certificate",
       "tls://localhost:" + expired_port,
       {"--forward-ca=" + ca},
       "not trusted: a certificate is expired or not yet valid"},
      {"a key that is not the client certificate's",
       "tls://localhost:" + client_port,
       {"--forward-ca=" + ca, "--forward-cert=" + Environment("CLIENT_CERT"),
        "--forward-key=" + Environment("SERVER_KEY")},
       "is not the key of the certificate " + Environment("CLIENT_CERT")},
  };
  constexpr int kRefusedWriter = 7;
  for (const Case& c : cases) {
    ServiceHarness service;
    std::vector<std::string> options = {"--forward=" + c.url, "--state-dir=" + service.root() + "\\state",
                                        "--forward-backoff-max=1000"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(service.Start(options)) << service.Stderr();
    trq_test::Program writer;
    ASSERT_TRUE(writer.Start("trqlogd_forward_writer.exe", {std::to_string(kRefusedWriter), "3"}, "",
                             service.root() + "\\writer.err"));
    bool exited = false;
    int status = -1;
    ASSERT_TRUE(writer.Wait(&exited, &status));
    EXPECT_TRUE(exited && status == 0) << status;
    EXPECT_TRUE(WaitUntil([&] { return service.Stderr().find(c.error) != std::string::npos; }, 60)) << c.name << "\n"
                                                                                                    << service.Stderr();
    EXPECT_EQ(service.Stop(), 0) << c.name;
    EXPECT_NE(service.Stderr().find("connected=0"), std::string::npos) << c.name << "\n" << service.Stderr();
  }
  for (const char* input : {"TLS", "CLIENT_PKCS1", "EXPIRED", "ADDRESS"}) {
    EXPECT_EQ(ReadFile(InputOf(input).received).find(",#" + std::to_string(kRefusedWriter) + ":"), std::string::npos)
        << input;
  }
}

}  // namespace
}  // namespace trqlogd_test
