// The log context and the transport: connection set-up and tear-down, the
// record header, every failure point, and whole records under short,
// interrupted and failing sends, lost connections and concurrent threads.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "log_context.h"
#include "log_fixture.h"
#include "record_check_server.h"
#include "os/test_hooks.h"

#if !defined(_WIN32)
#  include <errno.h>
#  include <signal.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

using namespace trq_test;
using trq::os::SocketPieces;

// Writes one EVENT line whose text is `text`.
void Event(const char* text, const char* logName = "LOGA") {
  EXPECT_EQ(_TRQPutEventLog(W(logName).c_str(), W(text).c_str(), TRQ_TEXT("src/unit.cpp"), 1, 2, nullptr), 0u);
}

bool HasText(const Record& r, const std::string& text) { return r.text1().find(text) != std::string::npos; }

// ---- The platform's sockets ----------------------------------------------

#if !defined(_WIN32)
TEST(SocketErrors, ErrnoValuesBecomeWindowsSocketsNumbers) {
  const struct {
    int errno_value;
    uint32_t wsa;
  } kCases[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054},   {EPIPE, 10054},      {EINTR, 10004},   {ENOTCONN, 10057},
      {ECONNABORTED, 10053}, {ETIMEDOUT, 10060},    {EADDRINUSE, 10048}, {EMFILE, 10024},  {ENOTSOCK, 10038},
      {EHOSTUNREACH, 10065}, {EAFNOSUPPORT, 10047}, {EAGAIN, 10035},     {ENOBUFS, 10055}, {0, 10107},
      {ENOENT, 10107},
  };
  for (const auto& c : kCases) EXPECT_EQ(trq::os::WsaErrorFromErrno(c.errno_value), c.wsa) << "errno " << c.errno_value;
}

TEST(SocketErrors, StandInStartupGrantsOneOneAndBalancesCleanups) {
  uint16_t granted = 0;
  ASSERT_EQ(trq::os::SocketStartup(0x0101, &granted), 0u);
  EXPECT_EQ(granted, 0x0101);
  EXPECT_EQ(trq::os::SocketCleanup(), 0u);
  EXPECT_EQ(trq::os::SocketCleanup(), trq::os::kWsaNotInitialised);
}

TEST(SocketErrors, SendToAGonePeerFailsWithoutSignal) {
  // SIGPIPE at its default would end the test program.
  signal(SIGPIPE, SIG_DFL);
  CaptureServer server;
  ASSERT_TRUE(server.ok());
  trq::os::Socket s;
  ASSERT_EQ(trq::os::OpenStreamSocket(&s), 0u);
  ASSERT_EQ(trq::os::ConnectSocket(s, trq::os::LoopbackAddress(), trq::os::HostToNetwork16(server.port())), 0u);
  ASSERT_TRUE(server.WaitForConnections(1));
  server.DropConnections();
  std::string block(2084, 'x');
  uint32_t error = 0;
  long n = 0;
  for (int i = 0; i < 200 && n >= 0; ++i) {
    n = trq::os::SendSocket(s, block.data(), block.size(), &error);
    usleep(1000);
  }
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(error == 10054 || error == 10053) << error;
  EXPECT_EQ(trq::os::CloseSocket(s), 0u);
}
#endif

TEST(Sockets, RefusedConnectAndBadSocketGiveWindowsNumbers) {
  uint16_t granted = 0;
  ASSERT_EQ(trq::os::SocketStartup(0x0101, &granted), 0u);
  EXPECT_EQ(granted, 0x0101);
  uint16_t closedPort;
  {
    CaptureServer probe;  // a port that was free a moment ago
    ASSERT_TRUE(probe.ok());
    closedPort = probe.port();
  }
  trq::os::Socket s;
  ASSERT_EQ(trq::os::OpenStreamSocket(&s), 0u);
  EXPECT_EQ(trq::os::ConnectSocket(s, trq::os::LoopbackAddress(), trq::os::HostToNetwork16(closedPort)),
            trq::os::kWsaConnRefused);
  EXPECT_EQ(trq::os::CloseSocket(s), 0u);
  uint32_t error = 0;
  EXPECT_EQ(trq::os::SendSocket(trq::os::kInvalidSocket, "x", 1, &error), -1);
  EXPECT_EQ(error, trq::os::kWsaNotSocket);
  EXPECT_EQ(trq::os::SocketCleanup(), 0u);
}

// ---- Connection and context ------------------------------------------------

using LogContextTest = LogTest;

TEST_F(LogContextTest, RecordsCarryTheHeaderTheInitNameAndTheLogName) {
  Init("ABCDEFGHIJKLMNO", 0x33);  // 15 characters: the most the field holds
  Event("hello", "SEVENCH");
  auto records = WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const std::string& b = records[0].bytes;
  EXPECT_EQ(b.substr(0, 8), std::string("\x24\x08\0\0\0\0\0\0", 8));
  EXPECT_EQ(records[0].init_name(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(records[0].log_name(), "SEVENCH");
  EXPECT_EQ(records[0].request(), 0);
  EXPECT_TRUE(records[0].terminated());
  // Fields are zero behind their texts: nothing of the writer's stack leaks.
  EXPECT_EQ(b.substr(8 + 15), std::string(1, '\0') + std::string(b.substr(24)));
  EXPECT_EQ(b.find_first_not_of('\0', 24 + 7), 32u);
  TRQ_WCHAR name[16];
  unsigned short module = 0;
  ASSERT_EQ(TRQGetInitLogInfo(name, &module), 0u);
  EXPECT_EQ(N(name, 16), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(module, 0x33);
  EXPECT_EQ(TRQGetInitLogInfo(nullptr, nullptr), 0u);
  EXPECT_EQ(TRQGetInitLogInfo2(nullptr, nullptr), 0u);
}

TEST_F(LogContextTest, OverlongNamesAreCutToTheirFields) {
  Init("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  Event("x", "LONGLOGNAME");
  auto records = WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].init_name(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(records[0].log_name(), "LONGLOG");
  EXPECT_TRUE(records[0].terminated());
  TRQ_WCHAR name[16];
  ASSERT_EQ(TRQGetInitLogInfo(name, nullptr), 0u);
  EXPECT_EQ(N(name, 16), "ABCDEFGHIJKLMNO");
}

TEST_F(LogContextTest, NullNamesAreHandled) {
  EXPECT_EQ(TRQInitLog(nullptr, 1), static_cast<unsigned int>(TRQ_ERR_INVALID_ARG));
  EXPECT_EQ(TRQGetInitLogInfo(nullptr, nullptr), static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  Init();
  EXPECT_EQ(_TRQPutEventLog(nullptr, TRQ_TEXT("t"), nullptr, 1, 2, nullptr), 0u);
  auto records = WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].log_name(), "");
}

TEST_F(LogContextTest, SecondInitFailsAndTheFirstConnectionStays) {
  Init("FIRST", 0x11);
  EXPECT_EQ(TRQInitLog(TRQ_TEXT("SECOND"), 0x22), static_cast<unsigned int>(TRQ_ERR_ALREADY_INITIALIZED));
  Failure f = ThreadFailure();
  EXPECT_EQ(f.code, static_cast<unsigned int>(TRQ_ERR_ALREADY_INITIALIZED));
  EXPECT_EQ(f.line, 151u);
  EXPECT_EQ(f.unit, "LogInit");
  EXPECT_EQ(f.operation, "TRQInitLog");
  EXPECT_EQ(f.module, TRQ_MODULE_COMMON);
  TRQ_WCHAR name[16];
  unsigned short module = 0;
  ASSERT_EQ(TRQGetInitLogInfo(name, &module), 0u);
  EXPECT_EQ(N(name, 16), "FIRST");
  EXPECT_EQ(module, 0x11);
  Event("after");
  auto records = WaitForRecords(1);
  EXPECT_EQ(server_->Connections().size(), 1u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].init_name(), "FIRST");
}

TEST_F(LogContextTest, EndThenInitReconnectsWithTheNewName) {
  Init("ONE", 0x41);
  EXPECT_EQ(TRQEndLog(), 0u);
  // The module number of the last successful init stays the default.
  _TRQSetError(0, TRQ_TEXT("x.cpp"), 1, 5, TRQ_TEXT("op"));
  EXPECT_EQ(ThreadFailure().module, 0x41);
  Init("TWO", 0x42);
  TRQ_WCHAR name[16];
  ASSERT_EQ(TRQGetInitLogInfo(name, nullptr), 0u);
  EXPECT_EQ(N(name, 16), "TWO");
  Event("second");
  auto records = WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].init_name(), "TWO");
  EXPECT_EQ(server_->Connections().size(), 2u);
}

TEST_F(LogContextTest, AfterEndNothingIsSentAndNotInitialisedIsRecorded) {
  Init();
  EXPECT_EQ(TRQEndLog(), 0u);
  MarkFailure();
  Event("lost");
  Failure f = ThreadFailure();
  EXPECT_EQ(f.code, static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  EXPECT_EQ(f.line, 271u);
  EXPECT_EQ(f.operation, "TRQGetInitLogInfo");
  EXPECT_EQ(TRQGetInitLogInfo(nullptr, nullptr), static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  EXPECT_EQ(ThreadFailure().line, 240u);
  EXPECT_FALSE(server_->WaitForBytes(1, std::chrono::milliseconds(100)));
  // A second end is harmless.
  MarkFailure();
  EXPECT_EQ(TRQEndLog(), 0u);
  EXPECT_TRUE(MarkStillThere());
}

// Writers that run while another thread initialises and ends logging over
// and over: each record either goes out whole, with the init name of the
// context it was sent in, or not at all. No record leaves with an empty or
// part name (as one sent between the connect and the context's publication
// would), and none is sent once the context has ended.
TEST_F(LogContextTest, InitAndEndUnderWritersNeverSendAPartContext) {
#if defined(_WIN32)
  constexpr int kCycles = 150;  // each cycle is a connection and a thread of the server
#else
  constexpr int kCycles = 1000;
#endif
  constexpr int kWriters = 3;
  const char* const kName = "CYCLINGNAME0123";  // the whole 15 characters of the field
  // The writers send gigabytes: each record is checked as it comes and
  // counted, never kept.
  namespace rec = trq::record;
  std::atomic<size_t> wrong_length{0}, wrong_name{0}, last{0};
  trq_suite::RecordCheckServer server([&](size_t, const uint8_t* record) {
    if (rec::GetU16(record + rec::kLengthOffset) != rec::kSize) ++wrong_length;
    const char* init = reinterpret_cast<const char*>(record + rec::kInitNameOffset);
    if (std::string(init, rec::FieldLength(record + rec::kInitNameOffset, rec::kInitNameSize)) != kName) ++wrong_name;
    const char* text = reinterpret_cast<const char*>(record + rec::kText1Offset);
    if (std::string(text, rec::FieldLength(record + rec::kText1Offset, rec::kTextSize)).find("last") !=
        std::string::npos) {
      ++last;
    }
  });
  ASSERT_TRUE(server.ok());
  entry_.reset();
  entry_ = std::make_unique<ServiceEntry>(ServiceEntry::RegisteredFor(server.port()));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> cycling{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&cycling] {
      while (cycling.load()) {
        _TRQPutEventLog(TRQ_TEXT("LOGA"), TRQ_TEXT("cycle"), TRQ_TEXT("src/unit.cpp"), 1, 2, nullptr);
      }
    });
  }
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(TRQInitLog(W(kName).c_str(), 0x21), 0u) << "cycle " << i;
    std::this_thread::yield();
    EXPECT_EQ(TRQEndLog(), 0u);
  }
  cycling.store(false);
  for (auto& th : writers) th.join();
  // A last record, sent alone on the last connection, shows when everything
  // before it has come; the server may still be reading the others, which
  // are all read once each has ended. As long again as the cycles took is
  // left for that, and ten seconds at least.
  Init(kName);
  Event("last");
  EXPECT_EQ(TRQEndLog(), 0u);
  const auto cycles = std::chrono::steady_clock::now() - began;
  const auto until = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(
                                                             cycles, std::chrono::seconds(10));
  while ((last == 0 || server.ended_connections() < server.connections()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(last, 1u) << "the last record did not come";
  EXPECT_EQ(server.ended_connections(), server.connections()) << "connections still being read";
  const size_t count = server.records();
  ASSERT_GT(count, 0u);
  EXPECT_EQ(wrong_length, 0u) << "of " << count << " records";
  EXPECT_EQ(wrong_name, 0u) << "of " << count << " records";
  EXPECT_EQ(server.part_records(), 0u) << "connections that ended in a part record";
}

TEST_F(LogContextTest, NoServiceListeningFailsAtTheConnect) {
  server_.reset();  // the registered port now refuses
  unsigned int rc = TRQInitLog(TRQ_TEXT("APP"), 1);
  EXPECT_EQ(rc, trq::os::kWsaConnRefused);
  Failure f = ThreadFailure();
  EXPECT_EQ(f.code, trq::os::kWsaConnRefused);
  EXPECT_EQ(f.line, 325u);
  EXPECT_EQ(f.unit, "LogInit");
  EXPECT_EQ(f.operation, "_LogSocInit");
  EXPECT_EQ(TRQGetInitLogInfo(nullptr, nullptr), static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  MarkFailure();
  EXPECT_EQ(TRQEndLog(), 0u);
  EXPECT_TRUE(MarkStillThere());
}

TEST_F(LogContextTest, RegisteredNumberIsReachedWithItsBytesExchanged) {
  // 5000/tcp (0x1388) is reached at 34835 (0x8813).
  CaptureServer at34835(34835);
  if (!at34835.ok()) GTEST_SKIP() << "port 34835 is in use here";
  ServiceEntry registered(5000);
  Init();
  Event("exchanged");
  EXPECT_TRUE(at34835.WaitForBytes(trq::record::kSize));
}

TEST(LogContextUnregistered, ConnectFailsAndLaterWritersSendNothing) {
  ServiceEntry none(0);
  MarkFailure();
  unsigned int rc = TRQInitLog(TRQ_TEXT("APP"), 1);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(ThreadFailure().line, 325u);
  // The peer port stayed 0: the writer returns 0 and records nothing.
  MarkFailure();
  EXPECT_EQ(_TRQPutEventLog(TRQ_TEXT("L"), TRQ_TEXT("t"), TRQ_TEXT("f.c"), 1, 2, nullptr), 0u);
  EXPECT_TRUE(MarkStillThere());
  EXPECT_EQ(TRQDeleteLog(TRQ_TEXT("L"), TRQ_TEXT("t")), 0u);
  EXPECT_TRUE(MarkStillThere());
  TRQEndLog();
}

// ---- Failure points, through socket pieces ------------------------------------

uint32_t FailingStartup(uint16_t, uint16_t*) { return 10091; }  // WSASYSNOTREADY
uint32_t OldVersionStartup(uint16_t, uint16_t* granted) {
  trq::os::real_socket_pieces().startup(0x0101, nullptr);
  *granted = 0x0001;
  return 0;
}
uint32_t FailingOpen(trq::os::Socket* s) {
  *s = trq::os::kInvalidSocket;
  return 10024;  // WSAEMFILE
}
std::atomic<int> g_cleanups{0};
uint32_t CountingCleanup() {
  ++g_cleanups;
  return trq::os::real_socket_pieces().cleanup();
}
uint32_t FailingClose(trq::os::Socket s) {
  trq::os::real_socket_pieces().close(s);
  return 10038;
}
uint32_t FailingCleanup() {
  trq::os::real_socket_pieces().cleanup();
  return 10093;
}

TEST_F(LogContextTest, InitFailurePointsRecordTheirLinesAndBalanceTheStartup) {
  struct Case {
    const char* name;
    SocketPieces piece;
    unsigned int code, line;
    int cleanups;
  };
  SocketPieces real = trq::os::real_socket_pieces();
  SocketPieces startupFails = real, versionWrong = real, socketFails = real;
  startupFails.startup = FailingStartup;
  versionWrong.startup = OldVersionStartup;
  socketFails.open_stream = FailingOpen;
  const Case kCases[] = {
      {"start-up fails", startupFails, 10091, 297, 0},
      {"version not 1.1", versionWrong, TRQ_ERR_WINSOCK_VERSION, 304, 1},
      {"socket creation fails", socketFails, 10024, 313, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPieces saved = trq::os::socket_pieces();
    trq::os::socket_pieces() = c.piece;
    trq::os::socket_pieces().cleanup = CountingCleanup;
    g_cleanups = 0;
    EXPECT_EQ(TRQInitLog(TRQ_TEXT("APP"), 1), c.code);
    trq::os::socket_pieces() = saved;
    Failure f = ThreadFailure();
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.unit, "LogInit");
    EXPECT_EQ(f.operation, "_LogSocInit");
    EXPECT_EQ(g_cleanups, c.cleanups);
    EXPECT_EQ(TRQGetInitLogInfo(nullptr, nullptr), static_cast<unsigned int>(TRQ_ERR_NOT_INITIALIZED));
  }
  // After all that, logging still starts.
  Init();
}

TEST_F(LogContextTest, EndFailurePointsAreRecordedOnly) {
  Init();
  {
    ScopedSocketPiece<uint32_t (*)(trq::os::Socket)> close(&SocketPieces::close, FailingClose);
    EXPECT_EQ(TRQEndLog(), 0u);
  }
  Failure f = ThreadFailure();
  EXPECT_EQ(f.code, 10038u);
  EXPECT_EQ(f.line, 359u);
  EXPECT_EQ(f.operation, "_LogSocEnd");
  Init();
  {
    ScopedSocketPiece<uint32_t (*)()> cleanup(&SocketPieces::cleanup, FailingCleanup);
    EXPECT_EQ(TRQEndLog(), 0u);
  }
  f = ThreadFailure();
  EXPECT_EQ(f.code, 10093u);
  EXPECT_EQ(f.line, 367u);
  EXPECT_EQ(f.operation, "_LogSocEnd");
}

// ---- Whole records: short, interrupted and failing sends ---------------------------

std::atomic<int> g_send_calls{0};
std::atomic<int> g_fail_calls{0};  // calls still to fail
std::atomic<uint32_t> g_fail_error{0};

long ShortSend(trq::os::Socket s, const void* data, size_t size, uint32_t* error) {
  ++g_send_calls;
  size_t part = size < 97 ? size : 97;
  std::this_thread::yield();  // let another thread in between the parts
  return trq::os::real_socket_pieces().send(s, data, part, error);
}

long InterruptedSend(trq::os::Socket s, const void* data, size_t size, uint32_t* error) {
  if (++g_send_calls % 2 == 1) {
    *error = trq::os::kWsaInterrupted;
    return -1;
  }
  return trq::os::real_socket_pieces().send(s, data, size < 500 ? size : 500, error);
}

// Fails the next g_fail_calls records halfway: the first call takes 1000
// bytes, the call for the rest fails with g_fail_error.
long FailingSend(trq::os::Socket s, const void* data, size_t size, uint32_t* error) {
  ++g_send_calls;
  if (g_fail_calls > 0) {
    if (size == trq::record::kSize) return trq::os::real_socket_pieces().send(s, data, 1000, error);
    --g_fail_calls;
    *error = g_fail_error;
    return -1;
  }
  return trq::os::real_socket_pieces().send(s, data, size, error);
}

using LogSendTest = LogTest;

TEST_F(LogSendTest, ShortAndInterruptedSendsStillDeliverWholeRecords) {
  Init();
  for (auto piece : {ShortSend, InterruptedSend}) {
    ScopedSocketPiece<long (*)(trq::os::Socket, const void*, size_t, uint32_t*)> send(&SocketPieces::send, piece);
    g_send_calls = 0;
    Event("one");
    Event("two");
    EXPECT_GT(g_send_calls, 4);
  }
  auto records = WaitForRecords(4);
  ASSERT_EQ(records.size(), 4u);
  const char* kTexts[] = {",one,", ",two,", ",one,", ",two,"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].length(), 2084);
    EXPECT_TRUE(HasText(records[i], kTexts[i])) << records[i].text1();
  }
}

TEST_F(LogSendTest, AFailedSendDropsItsRecordAndAPartRecordEndsTheConnection) {
  Init();
  ScopedSocketPiece<long (*)(trq::os::Socket, const void*, size_t, uint32_t*)> send(&SocketPieces::send, FailingSend);
  g_fail_calls = 1;
  g_fail_error = 10055;  // WSAENOBUFS: the connection itself is not gone
  Event("dropped");
  // 1000 bytes of it went out: the service would misread every later record
  // on that connection, so the next record goes on a new one.
  Event("next");
  ASSERT_TRUE(server_->WaitForBytes(1000 + trq::record::kSize));
  auto connections = server_->Connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].size(), 1000u);
  auto records = SplitRecords(connections[1]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(HasText(records[0], ",next,"));
}

TEST_F(LogSendTest, ALostConnectionIsReplacedOnceAndTheRecordSentAgain) {
  Init();
  ScopedSocketPiece<long (*)(trq::os::Socket, const void*, size_t, uint32_t*)> send(&SocketPieces::send, FailingSend);
  g_fail_calls = 1;
  g_fail_error = trq::os::kWsaConnReset;
  Event("again");
  ASSERT_TRUE(server_->WaitForBytes(1000 + trq::record::kSize));
  auto connections = server_->Connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].size(), 1000u);  // the part that went out before the failure
  auto records = SplitRecords(connections[1]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(HasText(records[0], ",again,"));
  // A second failure in a row drops the record: one reconnect per record.
  g_fail_calls = 2;
  Event("gone");
  Event("next");
  ASSERT_TRUE(server_->WaitForBytes(1000 + trq::record::kSize + 1000 + 1000 + trq::record::kSize));
  connections = server_->Connections();
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[1].size(), trq::record::kSize + 1000);
  EXPECT_EQ(connections[2].size(), 1000u);
  records = SplitRecords(connections[3]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(HasText(records[0], ",next,"));
}

TEST_F(LogSendTest, ARestartedServiceGetsEveryRecord) {
  Init();
  Event("before");
  ASSERT_TRUE(server_->WaitForBytes(trq::record::kSize));
  server_->DropConnections();  // the service restarts
  // Give the closing time to reach the writer's side.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Event("after1");
  Event("after2");
  ASSERT_TRUE(server_->WaitForBytes(3 * trq::record::kSize));
  auto connections = server_->Connections();
  ASSERT_EQ(connections.size(), 2u);
  auto records = SplitRecords(connections[1]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(HasText(records[0], ",after1,"));
  EXPECT_TRUE(HasText(records[1], ",after2,"));
}

// A service that stops on purpose ends its side of each connection and reads
// on. A writer that never pauses as long as the interval between looks at
// the connection must still notice within about that interval and move to a
// new connection, and every record it sent meanwhile must arrive, once.
TEST_F(LogSendTest, AWriterThatNeverPausesLeavesAConnectionTheServiceEnded) {
  struct IntervalForTheTest {
    IntervalForTheTest() { trq::SetPeerCheckInterval(std::chrono::milliseconds(200)); }
    ~IntervalForTheTest() { trq::SetPeerCheckInterval(std::chrono::milliseconds(1)); }
  } interval;
  Init();
  Event("n0-");
  ASSERT_TRUE(server_->WaitForBytes(trq::record::kSize));
  server_->EndSending();
  int sent = 1;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->WaitForConnections(2, std::chrono::milliseconds(0)) && std::chrono::steady_clock::now() < limit) {
    Event(("n" + std::to_string(sent++) + "-").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // far below the interval
  }
  ASSERT_TRUE(server_->WaitForConnections(2, std::chrono::milliseconds(0)))
      << "the writer stayed on the ended connection";
  Event(("n" + std::to_string(sent++) + "-").c_str());
  auto records = WaitForRecords(static_cast<size_t>(sent));
  ASSERT_EQ(records.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    EXPECT_TRUE(HasText(records[static_cast<size_t>(i)], ",n" + std::to_string(i) + "-,")) << i;
  }
}

TEST_F(LogSendTest, AnAbsentServiceCostsRecordsButNeverTheApplication) {
  Init();
  uint16_t port = server_->port();
  server_.reset();  // the service is gone and nothing listens
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) Event("nobody");
  // It comes back on the same port: the next record reconnects.
  server_ = std::make_unique<CaptureServer>(port);
  ASSERT_TRUE(server_->ok());
  Event("back");
  auto records = WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(HasText(records[0], ",back,"));
}

TEST_F(LogSendTest, ConcurrentThreadsNeverInterleaveRecords) {
  Init();
  ScopedSocketPiece<long (*)(trq::os::Socket, const void*, size_t, uint32_t*)> send(&SocketPieces::send, ShortSend);
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Event(("t" + std::to_string(t) + "-" + std::to_string(i) + "-").c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto records = WaitForRecords(kThreads * kEach);
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  int next[kThreads] = {};
  for (const Record& r : records) {
    ASSERT_EQ(r.length(), 2084);
    ASSERT_EQ(r.init_name(), "APP");
    std::string text = r.text1();
    size_t at = text.find(",t");
    ASSERT_NE(at, std::string::npos) << text;
    int t = 0, i = 0;
    ASSERT_EQ(sscanf(text.c_str() + at, ",t%d-%d-", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
}

}  // namespace
