// The Windows build's TLS stream against gnutls-serv in echo mode, started
// by forward_wine_test.sh with the collector's certificate (name
// localhost): what is written comes back whole and in order, through
// records of every size and reads of any capacity, from a server of TLS
// 1.2 (also when it asks for a client certificate that we do not have and
// it does not require) and from one of TLS 1.2 and 1.3 (which negotiates 1.3 where SChannel
// has it: Windows 10 1809 and later, not Wine 8); a server of TLS 1.1 is
// refused. The script passes the ports in TRQ_TEST_ECHO_TLS12_PORT,
// TRQ_TEST_ECHO_TLS12_ASKS_PORT, TRQ_TEST_ECHO_TLS12_13_PORT and
// TRQ_TEST_ECHO_TLS11_PORT, the authority in TRQ_TEST_CA.
#include <stdlib.h>

#include <memory>
#include <string>

#include "forward/collector_url.h"
#include "forward/session.h"
#include "gtest/gtest.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/net.h"

namespace trqlogd_test {
namespace {

using trqlogd::forward::CollectorUrl;
using trqlogd::forward::Stream;
using trqlogd::forward::TlsFiles;
namespace os = trqlogd::os;

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::unique_ptr<Stream> Open(const std::string& port, std::string* why) {
  CollectorUrl url;
  if (!trqlogd::forward::ParseCollectorUrl("tls://localhost:" + port, &url, why)) return nullptr;
  TlsFiles files;
  files.ca_file = Environment("TRQ_TEST_CA");
  return trqlogd::forward::OpenStream(url, files, why);
}

// Reads exactly `length` bytes, `capacity` at most at a time; what came.
std::string ReadBack(Stream* stream, size_t length, size_t capacity, std::string* why) {
  std::string got;
  std::string piece(capacity, '\0');
  while (got.size() < length) {
    const long n = stream->Read(&piece[0], capacity, trqlogd::forward::kIoTimeoutMs, why);
    if (n <= 0) {
      if (n == os::kTimedOut) *why = "timed out";
      if (n == 0) *why = "the server closed";
      break;
    }
    got.append(piece, 0, static_cast<size_t>(n));
  }
  return got;
}

TEST(WindowsTlsStream, WhatIsWrittenComesBackWhole) {
  const char* const ports[] = {"TRQ_TEST_ECHO_TLS12_PORT", "TRQ_TEST_ECHO_TLS12_ASKS_PORT",
                               "TRQ_TEST_ECHO_TLS12_13_PORT"};
  if (Environment(ports[0]).empty()) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the servers";
  // One byte; a full record (16384 bytes of data); one byte more than a
  // record; several records; each read back through buffers smaller,
  // equal and larger than a record.
  struct Piece {
    size_t length, read_capacity;
  };
  const Piece pieces[] = {{1, 1}, {16384, 7}, {16385, 16384}, {70000, 100000}};
  for (const char* port : ports) {
    SCOPED_TRACE(port);
    std::string why;
    std::unique_ptr<Stream> stream = Open(Environment(port), &why);
    ASSERT_TRUE(stream != nullptr) << why;
    char nothing[16];
    EXPECT_EQ(stream->Read(nothing, sizeof nothing, 0, &why), os::kTimedOut) << why;
    unsigned seed = 1;
    for (const Piece& p : pieces) {
      // gnutls-serv echoes whole lines: letters, a line feed every 500
      // bytes and at the end.
      std::string data(p.length, '\n');
      for (size_t i = 0; i + 1 < data.size(); ++i)
        if (i % 500 != 499) data[i] = static_cast<char>('a' + ((seed = seed * 1103515245u + 12345u) >> 16) % 26);
      ASSERT_TRUE(stream->Write(data.data(), data.size(), &why)) << why;
      const std::string back = ReadBack(stream.get(), data.size(), p.read_capacity, &why);
      ASSERT_EQ(back.size(), data.size()) << why;
      EXPECT_TRUE(back == data) << p.length << " bytes came back changed";
    }
  }
}

TEST(WindowsTlsStream, AServerOfOnlyOlderVersionsIsRefused) {
  const std::string port = Environment("TRQ_TEST_ECHO_TLS11_PORT");
  if (port.empty()) GTEST_SKIP() << "run by forward_wine_test.sh, which starts the servers";
  std::string why;
  EXPECT_TRUE(Open(port, &why) == nullptr);
  EXPECT_NE(why.find("TLS handshake with localhost: "), std::string::npos) << why;
}

}  // namespace
}  // namespace trqlogd_test
