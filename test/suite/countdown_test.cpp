// Countdown fault injection: for each replaceable platform piece that an
// operation uses, the operation runs once to count the piece's calls, then
// once for every N up to that count with call N failing. Every failure
// point is reached, the operation returns the failure's code and records
// its line, and nothing is left allocated.
#include <set>
#include <utility>

#include "capture_server.h"
#include "countdown.h"
#include "log_fixture.h"
#include "log_read.h"
#include "os_pieces.h"
#include "reader_oracle.h"
#include "registry_fixture.h"
#include "service_registration.h"
#include "suite_support.h"
#include "wtext.h"

namespace trq_suite {
namespace {

using trq::os::Char;
using trq_test::ClearRecord;
using trq_test::LastFailure;
using trq_test::ScopedPiece;

// The one countdown in use: the piece under test fails once, at call N.
trq_test::Countdown g_countdown;

// ---- Failing pieces ----------------------------------------------------------------
const trq::os::FilePieces& RealFile() { return trq::os::real_file_pieces(); }
// Fails() counts the call as well as deciding its fate, so each replacement asks it exactly once
// per call; a second question would shift every later call number.
trq::os::ReadFile* FailOpen(const Char* path) {
  // The call goes on to the real table, not to file_pieces(): while the piece is installed, that
  // table's entry is this function, and calling through it would recurse without end.
  return g_countdown.Fails() ? nullptr : RealFile().open_read_file(path);
}
trq::os::ReadMapping* FailMapping(trq::os::ReadFile* file, trq::os::MappingFailure* failure) {
  if (!g_countdown.Fails()) return RealFile().create_read_mapping(file, failure);
  *failure = trq::os::MappingFailure::kOther;
  return nullptr;
}
bool FailSize(trq::os::ReadFile* file, uint64_t* size) {
  // The short circuit skips the real call when the countdown fires, so *size stays unwritten and
  // the operation has only the false result to go by.
  return !g_countdown.Fails() && RealFile().read_file_size(file, size);
}
trq::os::View FailView(trq::os::ReadMapping* mapping) {
  return g_countdown.Fails() ? trq::os::View{} : RealFile().map_copy_on_write_view(mapping);
}
void* FailResize(void* block, size_t size) {
  // A failed resize returns null without touching the old block, so that block still belongs to
  // the operation, and the live-block check shows whether it is released.
  return g_countdown.Fails() ? nullptr : trq::os::real_heap_pieces().heap_resize(block, size);
}

const trq::os::RegistryPieces& RealStore() { return trq::os::real_registry_pieces(); }
long FailOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  // On the failing call nothing is opened and *key is left as it was, so the operation must not
  // use it.
  return g_countdown.Fails() ? trq::os::kStoreAccessDenied : RealStore().open_key(root, path, rights, create, key);
}
long FailQuery(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  return g_countdown.Fails() ? trq::os::kStoreBusy : RealStore().query_value(key, name, kind, data, size);
}
long FailSet(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  return g_countdown.Fails() ? trq::os::kStoreBusy : RealStore().set_value(key, name, kind, data, size);
}
long FailClose(HKEY key) {
  long real = RealStore().close_key(key);  // the handle is released all the same
  return g_countdown.Fails() ? trq::os::kStoreInvalidHandle : real;
}
unsigned int FailBox(const Char* text, const Char* caption, unsigned int type) {
  // 0 is what a message box call returns when the box cannot be shown; any button pressed gives a
  // nonzero value.
  return g_countdown.Fails() ? 0 : trq::os::real_dialog_pieces().message_box(text, caption, type);
}

// The three failing socket pieces return this same code, and the logging test expects TRQInitLog
// to hand it on unchanged.
constexpr uint32_t kSocketFailure = 10055;  // WSAENOBUFS
const trq::os::SocketPieces& RealSocket() { return trq::os::real_socket_pieces(); }
uint32_t FailStartup(uint16_t version, uint16_t* granted) {
  return g_countdown.Fails() ? kSocketFailure : RealSocket().startup(version, granted);
}
uint32_t FailOpenStream(trq::os::Socket* socket) {
  // The failing path opens no socket and stores kInvalidSocket instead, so the caller never holds
  // a handle that looks open.
  if (!g_countdown.Fails()) return RealSocket().open_stream(socket);
  *socket = trq::os::kInvalidSocket;
  return kSocketFailure;
}
uint32_t FailConnect(trq::os::Socket socket, uint32_t address, uint16_t port) {
  return g_countdown.Fails() ? kSocketFailure : RealSocket().connect(socket, address, port);
}

// What an operation ended with: its result and the failure it recorded.
struct Outcome {
  // 0 means success here, and the operations set the line to 0 as well when the code is 0, so an
  // old failure record is not taken for a new one.
  unsigned int code = 0;
  unsigned int line = 0;
};

struct Piece {
  const char* name;
  // Installs the failing piece for the life of the returned holder.
  std::function<std::shared_ptr<void>()> install;
};

// Fn is deduced from both the table's entry and the replacement, so a replacement whose signature
// differs from the entry's does not compile.
template <typename Table, typename Fn>
Piece MakePiece(const char* name, Table& (*table)(), Fn Table::*entry, Fn replacement) {
  // The table is looked up at each install, not when the Piece is made. The holder is typed as
  // void so that one Piece type serves every table; its deleter casts back to the ScopedPiece,
  // whose destruction ends the replacement.
  return {name, [=] {
            return std::shared_ptr<void>(new ScopedPiece<Table, Fn>(table(), entry, replacement),
                                         [](void* p) { delete static_cast<ScopedPiece<Table, Fn>*>(p); });
          }};
}

// Runs the countdown of one piece over `operation` and checks each failing
// run against `code` and `lines` (the failure points the piece can reach).
// With the heap as the piece, the heap's requests are counted instead.
void RunCountdown(const Piece& piece, const std::function<Outcome()>& operation, unsigned int code,
                  const std::set<unsigned int>& lines, int* failurePoints) {
  SCOPED_TRACE(piece.name);
  ClearRecord();  // the thread's record exists before the heap is counted
  // A Piece without an install function stands for the heap: CountingHeap then does both the
  // counting and the failing, and g_countdown stays unarmed.
  const bool heap = piece.install == nullptr;
  int calls = 0;
  {
    // This block is the clean run, which must succeed and free everything. Its end removes the
    // holder first and the counting heap second, the reverse of their installation, before the
    // failing runs begin.
    trq_test::CountingHeap counting;
    g_countdown.Reset();
    auto holder = heap ? nullptr : piece.install();
    Outcome clean = operation();
    EXPECT_EQ(clean.code, 0u) << "the operation fails without a fault";
    calls = heap ? counting.requests() : g_countdown.calls();
    EXPECT_EQ(counting.live_blocks(), 0);
  }
  // With no calls the loop below would run zero times. The assertion leaves only this function, so
  // the test still goes on to its next piece.
  ASSERT_GT(calls, 0) << "the operation never calls the piece";
  std::set<unsigned int> reached;
  for (int n = 1; n <= calls; ++n) {
    // A fresh counter for each run starts the request numbers at one again and charges leftover
    // blocks to the run that left them.
    trq_test::CountingHeap counting;
    g_countdown.Reset();
    if (!heap) g_countdown.FailOnceAt(n);
    // The two kinds of fault differ: a platform piece fails at call n alone and works again
    // afterwards, while the heap refuses request n and those after it.
    if (heap) counting.FailFrom(n);
    auto holder = heap ? nullptr : piece.install();
    // Without this, a run that fails but records nothing would still show the line of the run
    // before and pass the line check.
    ClearRecord();
    Outcome failed = operation();
    // The real piece is back before the results are judged; the counting heap stays, since its
    // live blocks are still to be read.
    holder.reset();
    EXPECT_EQ(failed.code, code) << "call " << n << " of " << calls;
    EXPECT_EQ(lines.count(failed.line), 1u) << "call " << n << ": line " << failed.line;
    reached.insert(failed.line);
    EXPECT_EQ(counting.live_blocks(), 0) << "call " << n << " leaves blocks allocated";
    ++*failurePoints;
  }
  // The check inside the loop catches a line that is not expected; this one also catches an
  // expected line that no call number led to.
  EXPECT_EQ(reached, lines) << "failure points not reached";
}

Piece HeapPiece() { return {"heap", nullptr}; }

// ---- The reader ----------------------------------------------------------------------

class CountdownReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1,100 records: the line index grows once past its first block.
    std::string lines;
    for (int i = 0; i < 1100; ++i) lines += trq_test::RecordText(1522891484 + i, "r" + std::to_string(i)) + "\r\n";
    // Twenty files of 1,100 records each give the 22,000 records that WalkingTheLog expects. They
    // are named for 1 to 20 April, but their contents are identical.
    for (int day = 1; day <= 20; ++day) {
      char name[32];
      snprintf(name, sizeof name, "ALM1-201804%02d.log", day);
      dir_.Write(name, lines);
    }
    // The mapping and listing tests call the reader's inner functions directly, without opening a
    // log, so the cursor's directory and name are filled in by hand and the rest starts as zero.
    memset(&cursor_, 0, sizeof cursor_);
    trq::CopyTerminated(cursor_.logDir, dir_.dir().c_str(), 260);
    trq::CopyTerminated(cursor_.logName, TRQ_TEXT("ALM"), 32);
  }
  trq_test::Text FilePath() const { return dir_.dir() + trq_test::W("ALM1-20180405.log"); }

  trq_test::TempDir dir_;
  TRQLogPointer cursor_;
  int points_ = 0;
};

TEST_F(CountdownReader, MappingAFile) {
  // The runs share one cursor_, and the unmap follows failed maps too. It must therefore cope with
  // a mapping that stopped at any step and leave the cursor ready for the next run.
  auto map = [this] {
    unsigned int rc = trq::reader::MapLogFile(&cursor_, FilePath().c_str());
    // The failure line is read before the unmap, so nothing recorded during the cleanup can
    // replace it.
    Outcome o{rc, rc == 0 ? 0u : LastFailure().line};
    trq::reader::UnmapLogFile(&cursor_);
    return o;
  };
  using FP = trq::os::FilePieces;
  // The four file pieces end in the same code, so only the line tells which step failed: 1261 for
  // the open, 1275 for the mapping, 1282 for the size and 1291 for the view.
  RunCountdown(MakePiece("open", &trq::os::file_pieces, &FP::open_read_file, &FailOpen), map, TRQ_ERR_LOG_FILE, {1261},
               &points_);
  RunCountdown(MakePiece("mapping", &trq::os::file_pieces, &FP::create_read_mapping, &FailMapping), map,
               TRQ_ERR_LOG_FILE, {1275}, &points_);
  RunCountdown(MakePiece("size", &trq::os::file_pieces, &FP::read_file_size, &FailSize), map, TRQ_ERR_LOG_FILE, {1282},
               &points_);
  RunCountdown(MakePiece("view", &trq::os::file_pieces, &FP::map_copy_on_write_view, &FailView), map, TRQ_ERR_LOG_FILE,
               {1291}, &points_);
  RunCountdown(MakePiece("resize", &trq::os::heap_pieces, &trq::os::HeapPieces::heap_resize, &FailResize), map,
               TRQ_ERR_NO_MEMORY, {1318}, &points_);
  RunCountdown(HeapPiece(), map, TRQ_ERR_NO_MEMORY, {1318}, &points_);
  Figure("countdown_reader_mapping_failure_points", points_, "runs");
}

TEST_F(CountdownReader, ListingTheFiles) {
  auto list = [this] {
    trq::reader::ChosenFile chosen;
    unsigned int rc = trq::reader::SearchFile(&cursor_, trq::reader::kSearchFirst, 0, &chosen);
    Outcome o{rc, rc == 0 ? 0u : LastFailure().line};
    trq::reader::DestroyFileList(static_cast<trq::reader::FileList*>(cursor_.fileList));
    // The next run reuses this cursor, so the pointer to the destroyed list must not stay in it.
    cursor_.fileList = nullptr;
    return o;
  };
  RunCountdown(MakePiece("resize", &trq::os::heap_pieces, &trq::os::HeapPieces::heap_resize, &FailResize), list,
               TRQ_ERR_NO_MEMORY, {1181}, &points_);
  RunCountdown(HeapPiece(), list, TRQ_ERR_NO_MEMORY, {1181}, &points_);
  Figure("countdown_reader_listing_failure_points", points_, "runs");
}

// The whole walk through the public calls: whichever call fails, the walk
// ends (or goes on past a file it could not map) and the close leaves
// nothing allocated.
TEST_F(CountdownReader, WalkingTheLog) {
  std::vector<trq_test::Text> all = WalkLog(dir_.dir(), "ALM", 100000);
  ASSERT_EQ(all.size(), 22000u);
  // The number of requests is not counted beforehand. If a full walk makes 50, runs 1 to 50 each
  // lose a request, run 51 makes fewer than 51 and ends the loop, and points_ is 50.
  for (int n = 1;; ++n) {
    ClearRecord();
    trq_test::CountingHeap counting;
    counting.FailFrom(n);
    std::vector<trq_test::Text> walked = WalkLog(dir_.dir(), "ALM", 100000);
    EXPECT_EQ(counting.live_blocks(), 0) << "request " << n;
    if (counting.requests() < n) break;  // no request failed: every point passed
    // The walk reports no code here, so a shorter result is the sign of the failure: a refused
    // request must cost at least one of the 22,000 records.
    EXPECT_LT(walked.size(), all.size());
    ++points_;
  }
  Figure("countdown_reader_walk_failure_points", points_, "runs");
}

// ---- The registry and the message box ----------------------------------------------

class CountdownRegistry : public trq_test::RegistryTest {
 protected:
  int points_ = 0;
};

TEST_F(CountdownRegistry, ReadingAndWritingAValue) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  const trq_test::Text product = Product();
  // The value is stored while the real pieces are in place, so that the clean run of the read has
  // a key to open and a value to query.
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, product.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                    TRQ_TEXT("Level"), 7, 1),
            0u);
  auto read = [&] {
    unsigned int value = 0;
    unsigned int rc = TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, product.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                              TRQ_TEXT("Level"), 4, &value);
    return Outcome{rc, rc == 0 ? 0u : LastFailure().line};
  };
  auto write = [&] {
    unsigned int rc = TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, product.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                              TRQ_TEXT("Level"), 8, 1);
    return Outcome{rc, rc == 0 ? 0u : LastFailure().line};
  };
  using RP = trq::os::RegistryPieces;
  RunCountdown(MakePiece("open", &trq::os::registry_pieces, &RP::open_key, &FailOpenKey), read, TRQ_ERR_REG_READ, {186},
               &points_);
  RunCountdown(MakePiece("query", &trq::os::registry_pieces, &RP::query_value, &FailQuery), read, TRQ_ERR_REG_READ,
               {268}, &points_);
  RunCountdown(MakePiece("open", &trq::os::registry_pieces, &RP::open_key, &FailOpenKey), write, TRQ_ERR_REG_READ,
               {186}, &points_);
  RunCountdown(MakePiece("set", &trq::os::registry_pieces, &RP::set_value, &FailSet), write, TRQ_ERR_REG_WRITE, {415},
               &points_);
  Figure("countdown_registry_failure_points", points_, "runs");
}

// A close that fails is recorded but does not fail the read that has its
// value.
TEST_F(CountdownRegistry, ClosingAKeyThatFails) {
  ClearRecord();
  g_countdown.Reset();
  g_countdown.FailOnceAt(1);
  HKEY key = nullptr;
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, nullptr, 1, &key), 0u);
  // The failing close is installed only after the key is open, so call 1 of the countdown falls to
  // TRQCloseRegistry and not to anything the open does.
  ScopedPiece<trq::os::RegistryPieces, long (*)(HKEY)> swap(trq::os::registry_pieces(),
                                                            &trq::os::RegistryPieces::close_key, &FailClose);
  EXPECT_NE(TRQCloseRegistry(key), 0u);
  EXPECT_EQ(LastFailure().line, 212u);
}

TEST_F(CountdownRegistry, AMessageBoxThatCannotBeShown) {
  g_countdown.Reset();
  g_countdown.FailOnceAt(1);
  ScopedPiece<trq::os::DialogPieces, unsigned int (*)(const Char*, const Char*, unsigned int)> swap(
      trq::os::dialog_pieces(), &trq::os::DialogPieces::message_box, &FailBox);
  trq_test::CountingHeap counting;
  // Here 0 is the failed box's own result passed on, not a success code. The checks below add that
  // the box is tried once, without a retry, and that no block is left behind.
  EXPECT_EQ(TRQDispErrorDlg(MB_OK, TRQ_TEXT("message")), 0u);
  EXPECT_EQ(g_countdown.calls(), 1);
  EXPECT_EQ(counting.live_blocks(), 0);
}

// ---- Logging's connection ------------------------------------------------------------

class CountdownLogging : public trq_test::RegistryTest {
 protected:
  int points_ = 0;
};

TEST_F(CountdownLogging, InitialisingLogging) {
  trq_test::CaptureServer server;
  ASSERT_TRUE(server.ok());
  // Runs in which the connect is not the failing call use the real sockets, so a listening server
  // and a service entry for its port must exist throughout. The entry is declared second and so is
  // removed before the server.
  trq_test::ServiceEntry entry(trq_test::ServiceEntry::RegisteredFor(server.port()));
  auto init = [] {
    unsigned int rc = TRQInitLog(TRQ_TEXT("APP"), 0x21);
    Outcome o{rc, rc == 0 ? 0u : LastFailure().line};
    // Logging is ended after failed starts as well, so each run begins from the same state; the
    // failure line has been read by then.
    TRQEndLog();
    return o;
  };
  using SP = trq::os::SocketPieces;
  RunCountdown(MakePiece("startup", &trq::os::socket_pieces, &SP::startup, &FailStartup), init, kSocketFailure, {297},
               &points_);
  RunCountdown(MakePiece("socket", &trq::os::socket_pieces, &SP::open_stream, &FailOpenStream), init, kSocketFailure,
               {313}, &points_);
  RunCountdown(MakePiece("connect", &trq::os::socket_pieces, &SP::connect, &FailConnect), init, kSocketFailure, {325},
               &points_);
  Figure("countdown_logging_failure_points", points_, "runs");
}

}  // namespace
}  // namespace trq_suite
