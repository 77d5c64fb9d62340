// The platform's send, made to misbehave every Nth call: a short send that
// takes only part of the bytes, a send interrupted by a signal before it
// took anything, and a send that fails as a reset connection does. The
// transport must deliver every record whole at the service, none twice, in
// order.
#include <atomic>
#include <ostream>

#include "log_fixture.h"
#include "numbered_lines_fixture.h"
#include "os/os.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

using trq::os::Socket;

enum class SendFault { kShort, kInterrupted, kFailing };

std::atomic<long> g_sends{0};
std::atomic<long> g_every{0};
std::atomic<long> g_faults{0};
SendFault g_fault = SendFault::kShort;

long FaultySend(Socket socket, const void* data, size_t size, uint32_t* error) {
  long call = ++g_sends;
  const auto& real = trq::os::real_socket_pieces();
  if (call % g_every != 0) return real.send(socket, data, size, error);
  ++g_faults;
  switch (g_fault) {
    case SendFault::kShort:
      // Some of the bytes, never all; at least one, as a short send takes.
      return real.send(socket, data, size > 1 ? 1 + static_cast<size_t>(call) % (size - 1) : size, error);
    case SendFault::kInterrupted: *error = trq::os::kWsaInterrupted; return -1;
    case SendFault::kFailing: *error = trq::os::kWsaConnReset; return -1;
  }
  return -1;
}

struct FaultCase {
  const char* name;
  SendFault fault;
  long every;
};
// Test names and listings show the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SendFaults : public NumberedLinesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SendFaults, EveryRecordArrivesWhole) {
  const FaultCase& c = GetParam();
  const int lines = ShortOrLong(400, 20000);
  Start(1, lines);
  g_sends = 0;
  g_faults = 0;
  g_every = c.every;
  g_fault = c.fault;
  {
    trq_test::ScopedSocketPiece<long (*)(Socket, const void*, size_t, uint32_t*)> send(&trq::os::SocketPieces::send,
                                                                                       &FaultySend);
    for (int i = 0; i < lines; ++i) Write(0, i);
  }
  Finish();
  EXPECT_GT(g_faults.load(), 0);
  std::string name = std::string("send_faults_") + c.name;
  Figure(name + "_misframed", static_cast<double>(lines_->misframed()), "records");
  Figure(name + "_missing", static_cast<double>(lines_->missing()), "lines");
  Figure(name + "_connections", static_cast<double>(server_->connections()), "connections");
}

INSTANTIATE_TEST_SUITE_P(Sends, SendFaults,
                         ::testing::Values(FaultCase{"short_every2", SendFault::kShort, 2},
                                           FaultCase{"short_every7", SendFault::kShort, 7},
                                           FaultCase{"interrupted_every2", SendFault::kInterrupted, 2},
                                           FaultCase{"interrupted_every5", SendFault::kInterrupted, 5},
                                           FaultCase{"failing_every3", SendFault::kFailing, 3},
                                           FaultCase{"failing_every50", SendFault::kFailing, 50}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace trq_suite
