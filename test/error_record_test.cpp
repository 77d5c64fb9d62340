// The per-thread error record: what _TRQSetError keeps, what TRQGetError
// hands back, and how long a thread's record lives.
#include <stddef.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "error_record.h"
#include "failure.h"
#include "os/os.h"
#include "os_pieces.h"
#include "test_support.h"
#include "wtext.h"

namespace {

using trq_test::Char;
using trq_test::CountingHeap;
using trq_test::N;
using trq_test::Text;
using trq_test::W;

// Runs fn in a thread of its own and waits for it: a thread that starts
// without a record.
template <typename Fn>
void InNewThread(Fn fn) {
  // The join makes it possible for fn to capture the caller's locals by reference, and lets a
  // caller check the heap right afterwards: the thread, with its cleanup, is over by then.
  std::thread thread(fn);
  thread.join();
}

// Sets the whole record, so a later comparison with the same fill notices a write to any byte of
// it.
_TRQErrorInfo Filled(unsigned char byte) {
  _TRQErrorInfo info;
  memset(&info, byte, sizeof info);
  return info;
}

// Compares the unused ends of the names and the reserved member too. The record has no padding
// that could differ by chance: 2 + 2 + 4 + 64 + 256 + 4 bytes make up its 332.
bool SameBytes(const _TRQErrorInfo& a, const _TRQErrorInfo& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(ErrorRecordLayout, FieldsLieWhereCallersExpectThem) {
  struct Field {
    const char* name;
    size_t offset;
    size_t expected;
  };
  // Names are counted in two-byte characters: fileName starts at 8 and holds 32 of them, so
  // funcName starts at 8 + 64 = 72, and its 128 put line at 72 + 256 = 328. In the cursor,
  // lineCount ends at 668; the members after it are as wide as a pointer, so a 64-bit build aligns
  // the first to 672 and moves the rest along.
  const Field fields[] = {
      {"moduleNo", offsetof(_TRQErrorInfo, moduleNo), 0},
      {"errorCode", offsetof(_TRQErrorInfo, errorCode), 4},
      {"fileName", offsetof(_TRQErrorInfo, fileName), 8},
      {"funcName", offsetof(_TRQErrorInfo, funcName), 72},
      {"line", offsetof(_TRQErrorInfo, line), 328},
      {"sizeof", sizeof(_TRQErrorInfo), 332},
      {"logName", offsetof(TRQLogPointer, logName), 64},
      {"logDir", offsetof(TRQLogPointer, logDir), 128},
      {"isOpen", offsetof(TRQLogPointer, isOpen), 648},
      {"curLine", offsetof(TRQLogPointer, curLine), 652},
      {"fileTime", offsetof(TRQLogPointer, fileTime), 656},
      {"fileGen", offsetof(TRQLogPointer, fileGen), 660},
      {"lineCount", offsetof(TRQLogPointer, lineCount), 664},
      {"lineIndex", offsetof(TRQLogPointer, lineIndex), sizeof(void*) == 4 ? 668u : 672u},
      {"view", offsetof(TRQLogPointer, view), sizeof(void*) == 4 ? 672u : 680u},
      {"fileList", offsetof(TRQLogPointer, fileList), sizeof(void*) == 4 ? 676u : 688u},
      {"sizeof cursor", sizeof(TRQLogPointer), sizeof(void*) == 4 ? 680u : 696u},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST(SourceBaseName, KeepsTheFileNameWithoutDirectoryAndExtension) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Work\\Pumps\\Pump.cpp", "Pump"},
      {"Pump", "Pump"},
      {"Pump.cpp", "Pump"},
      {"ABCDEFGHIJKLMNOPQRST.cpp", "ABCDEFGHIJKLMNO"},  // 20 characters keep 15
      {"C:\\Work\\Pumps\\", ""},                        // trailing backslash
      {"src/unit/Pump.cpp", "Pump"},                    // forward slashes
      {"C:\\Work/mixed\\Pump.c", "Pump"},
      {"C:Pump.cpp", "Pump"},               // drive without directory
      {"archive.tar.gz", "archive.tar"},    // only the last extension goes
      {"C:\\dir.d\\Makefile", "Makefile"},  // a dot in the directory is no extension
      {".profile", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Char out[16];
    // The fill is nonzero so that the loop below can tell a fully cleared rest from a name that
    // was only terminated.
    memset(out, 0x55, sizeof out);
    trq::SourceBaseName(W(c.path).c_str(), out, 16);
    EXPECT_EQ(N(out, 16), c.expected) << c.path;
    // Starts at the terminator. For the name cut to 15 characters that is position 15 alone; for
    // an empty result it is the whole destination.
    for (size_t i = strlen(c.expected); i < 16; ++i) EXPECT_EQ(out[i], 0) << c.path << " position " << i;
  }
}

TEST(SourceBaseName, NullPathGivesEmptyName) {
  Char out[16];
  // Without a path the destination must still be written: all 16 positions are cleared, not left
  // as they were.
  memset(out, 0x55, sizeof out);
  trq::SourceBaseName(nullptr, out, 16);
  for (Char c : out) EXPECT_EQ(c, 0);
}

TEST(SourceBaseName, LongComponentsStayInsideTheDestination) {
  // Every part is longer than the destination. The name has to be found in the whole path before
  // it is cut: cutting the path to 64 characters first would leave only the d's of the directory.
  Text path = W("C:\\") + Text(400, u'd') + W("\\") + Text(300, u'n') + W(".") + Text(300, u'e');
  Char out[64];
  trq::SourceBaseName(path.c_str(), out, 64);
  EXPECT_EQ(N(out, 64), std::string(63, 'n'));
  EXPECT_EQ(out[63], 0);
}

TEST(SetError, RecordsEveryFieldAndTheDefaultModuleNumber) {
  InNewThread([] {
    // The default is set outside the record and could reach other tests, so this test sets it to 0
    // at its start and puts it back to 0 at its end.
    trq::SetDefaultModuleNumber(0);
    _TRQSetError(0, TRQ_TEXT("C:\\src\\Pump.cpp"), 42, TRQ_ERR_NOT_FOUND, TRQ_TEXT("ReadPump"));
    // The fill differs from zero, so the checks of reserved and of the name ends prove that those
    // bytes were really written.
    _TRQErrorInfo info = Filled(0xAB);
    TRQGetError(&info);
    EXPECT_EQ(info.moduleNo, 0);
    EXPECT_EQ(info.reserved, 0);
    EXPECT_EQ(info.errorCode, TRQ_ERR_NOT_FOUND);
    EXPECT_EQ(N(info.fileName, 32), "Pump");
    EXPECT_EQ(info.line, 42u);
    EXPECT_EQ(N(info.funcName, 128), "ReadPump");
    // "Pump" has 4 characters and "ReadPump" has 8; from there to the end of each field everything
    // must be zero.
    for (size_t i = 4; i < 32; ++i) EXPECT_EQ(info.fileName[i], 0) << i;
    for (size_t i = 8; i < 128; ++i) EXPECT_EQ(info.funcName[i], 0) << i;

    // Module number 0 in a call stands for the default, so this call records 7. A number of its
    // own, such as 0x1A below, takes precedence over the default.
    trq::SetDefaultModuleNumber(7);
    _TRQSetError(0, TRQ_TEXT("x.c"), 1, 1, nullptr);
    TRQGetError(&info);
    EXPECT_EQ(info.moduleNo, 7);
    _TRQSetError(0x1A, TRQ_TEXT("x.c"), 1, 1, nullptr);
    TRQGetError(&info);
    EXPECT_EQ(info.moduleNo, 0x1A);
    trq::SetDefaultModuleNumber(0);
  });
}

TEST(SetError, OperationNameIsCutAt127AndNullClearsIt) {
  InNewThread([] {
    // Of the 200 characters the field of 128 takes 127 and the terminator.
    Text long_name(200, u'f');
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, long_name.c_str());
    _TRQErrorInfo info = Filled(0xAB);
    TRQGetError(&info);
    EXPECT_EQ(N(info.funcName, 128), std::string(127, 'f'));
    EXPECT_EQ(info.funcName[127], 0);

    // Follows the long name on purpose: with a null operation nothing of the 127 characters before
    // may remain.
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, nullptr);
    TRQGetError(&info);
    for (Char c : info.funcName) ASSERT_EQ(c, 0);
  });
}

TEST(SetError, LaterFailureLeavesNothingOfAnEarlierOne) {
  InNewThread([] {
    // Longer than the second failure in both names, so that anything not cleared would stick out
    // behind "b" and "op".
    _TRQSetError(3, TRQ_TEXT("D:\\x\\LongerSourceName.cpp"), 999, 5, TRQ_TEXT("AVeryLongOperationName"));
    _TRQSetError(4, TRQ_TEXT("b.c"), 2, 6, TRQ_TEXT("op"));
    _TRQErrorInfo info = Filled(0xAB);
    TRQGetError(&info);
    // Built by hand over zeros rather than read from the library, so the byte comparison also
    // covers the reserved member and the ends of both names.
    _TRQErrorInfo expected;
    memset(&expected, 0, sizeof expected);
    expected.moduleNo = 4;
    expected.errorCode = 6;
    expected.line = 2;
    expected.fileName[0] = u'b';
    expected.funcName[0] = u'o';
    expected.funcName[1] = u'p';
    EXPECT_TRUE(SameBytes(info, expected));
  });
}

TEST(SetError, ForwardingEntryRecordsTheSame) {
  InNewThread([] {
    // Both calls pass the same line number as well; only then can the two records agree byte for
    // byte.
    _TRQSetErrorC(9, TRQ_TEXT("C:\\a\\Valve.cpp"), 17, TRQ_ERR_REG_READ, TRQ_TEXT("Open"));
    _TRQErrorInfo viaC = Filled(0);
    TRQGetError(&viaC);
    _TRQSetError(9, TRQ_TEXT("C:\\a\\Valve.cpp"), 17, TRQ_ERR_REG_READ, TRQ_TEXT("Open"));
    _TRQErrorInfo direct = Filled(0);
    TRQGetError(&direct);
    EXPECT_TRUE(SameBytes(viaC, direct));
    EXPECT_EQ(N(direct.fileName, 32), "Valve");
  });
}

TEST(SetError, CallerMacroFillsInThisFileAndLine) {
  InNewThread([] {
    // The macro takes the line on which it stands, so the call has to follow directly.
    unsigned int line = __LINE__ + 1;
    TRQSetError(2, TRQ_ERR_INVALID_ARG, TRQ_TEXT("Macro"));
    _TRQErrorInfo info = Filled(0);
    TRQGetError(&info);
    // The file's base name has 17 characters. The cut to 15 comes from the rule for source names,
    // not from the field, which would hold 31.
    EXPECT_EQ(N(info.fileName, 32), "error_record_te");  // 15 characters of the base name
    EXPECT_EQ(info.line, line);
  });
}

TEST(GetError, ThreadThatNeverFailedLeavesTheDestinationAlone) {
  InNewThread([] {
    // The caller's own fill is what tells a missing record from a recorded failure here.
    _TRQErrorInfo info = Filled(0x5A);
    TRQGetError(&info);
    EXPECT_TRUE(SameBytes(info, Filled(0x5A)));
    TRQGetError(nullptr);  // does nothing
  });
}

TEST(GetError, FailureOfOneThreadIsInvisibleToAnother) {
  InNewThread([] {
    _TRQSetError(1, TRQ_TEXT("first.c"), 10, 111, TRQ_TEXT("First"));
    // Runs while the outer thread already has a record, and is over before that one is read again.
    // So both directions are checked: the inner thread sees nothing of 111, and its own 222 does
    // not overwrite it.
    InNewThread([] {
      _TRQErrorInfo info = Filled(0x5A);
      TRQGetError(&info);
      EXPECT_TRUE(SameBytes(info, Filled(0x5A)));
      _TRQSetError(2, TRQ_TEXT("second.c"), 20, 222, TRQ_TEXT("Second"));
    });
    _TRQErrorInfo info = Filled(0);
    TRQGetError(&info);
    EXPECT_EQ(info.errorCode, 111u);
    EXPECT_EQ(N(info.funcName, 128), "First");
  });
}

TEST(ThreadRecord, IsAllocatedOnceAndFreedWhenTheThreadEnds) {
  // Lives outside the thread, so that it can still be asked after the thread's end has freed the
  // record.
  CountingHeap heap;
  InNewThread([&] {
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, TRQ_TEXT("one"));
    _TRQSetError(1, TRQ_TEXT("a.c"), 2, 2, TRQ_TEXT("two"));
    _TRQSetError(1, TRQ_TEXT("a.c"), 3, 3, TRQ_TEXT("three"));
    EXPECT_EQ(heap.requests(), 1);  // reused, not allocated again
    EXPECT_EQ(heap.live_blocks(), 1);
  });
  // Nothing in the thread released the block explicitly; its end alone has to do that.
  EXPECT_EQ(heap.live_blocks(), 0);
  InNewThread([&] {
    _TRQErrorInfo info = Filled(0x5A);
    TRQGetError(&info);
    EXPECT_TRUE(SameBytes(info, Filled(0x5A)));  // a new thread starts without a record
  });
}

TEST(ThreadRecord, ManyThreadsLeaveNoBlockBehind) {
  CountingHeap heap;
  std::thread threads[16];
  for (unsigned i = 0; i < 16; ++i) {
    // Takes i by copy, since the loop goes on changing it while the thread runs. Each thread
    // records its own number as the line and the codes 0 to 99, so a record mixed up with another
    // thread's would show a foreign line.
    threads[i] = std::thread([i] {
      for (unsigned k = 0; k < 100; ++k) _TRQSetError(1, TRQ_TEXT("t.c"), i, k, TRQ_TEXT("loop"));
      _TRQErrorInfo info = Filled(0);
      TRQGetError(&info);
      EXPECT_EQ(info.line, i);
      EXPECT_EQ(info.errorCode, 99u);
    });
  }
  for (auto& t : threads) t.join();
  // 1600 failures but 16 requests: one block per thread, used again for each of its failures.
  EXPECT_EQ(heap.requests(), 16);
  EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(ThreadRecord, RefusedHeapRecordsNothing) {
  CountingHeap heap;
  // Set before the thread starts, so that the very first request for a record is refused. The
  // failure is then lost, and the reader finds no half-made record.
  heap.FailFrom(1);
  InNewThread([] {
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, TRQ_TEXT("lost"));
    _TRQErrorInfo info = Filled(0x5A);
    TRQGetError(&info);
    EXPECT_TRUE(SameBytes(info, Filled(0x5A)));
  });
  EXPECT_EQ(heap.live_blocks(), 0);
}

// Has the signature of the tls_set piece, and plays a system that refuses to store the thread's
// pointer.
bool RefuseTlsSet(trq::os::TlsSlot, void*) { return false; }

TEST(ThreadRecord, SlotThatCannotBeSetFreesTheNewBlock) {
  CountingHeap heap;
  InNewThread([] {
    // Declared inside the thread's body, so that the refusal covers this one failure and ends
    // before the heap is checked.
    trq_test::ScopedPiece refuse(trq::os::thread_pieces(), &trq::os::ThreadPieces::tls_set, &RefuseTlsSet);
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, TRQ_TEXT("lost"));
    _TRQErrorInfo info = Filled(0x5A);
    TRQGetError(&info);
    EXPECT_TRUE(SameBytes(info, Filled(0x5A)));
  });
  // One request and no live block: the record was allocated and then given back. Kept, it would be
  // lost for good, because the slot that should lead to it is empty.
  EXPECT_EQ(heap.requests(), 1);
  EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(ThreadRecord, UnloadFreesTheUnloadingThreadsRecordAndStopsRecording) {
  CountingHeap heap;
  InNewThread([&] {
    _TRQSetError(1, TRQ_TEXT("a.c"), 1, 1, TRQ_TEXT("before unload"));
    EXPECT_EQ(heap.live_blocks(), 1);
    // Called on the thread that owns the record, so its block is gone at once, before the thread
    // ends.
    trq::os::OnProcessDetach();
    EXPECT_EQ(heap.live_blocks(), 0);
    // After the unload a failure must not allocate again: the request count stays at 1 and the
    // reader's fill stays untouched.
    _TRQSetError(1, TRQ_TEXT("a.c"), 2, 2, TRQ_TEXT("after unload"));
    _TRQErrorInfo info = Filled(0x5A);
    TRQGetError(&info);
    EXPECT_TRUE(SameBytes(info, Filled(0x5A)));
    EXPECT_EQ(heap.requests(), 1);
    // Without this, later tests in the same process would find recording switched off.
    ASSERT_TRUE(trq::os::OnProcessAttach());  // load again for the tests that follow
  });
  EXPECT_EQ(heap.live_blocks(), 0);
}

// Delivers a fixed path the way the platforms do: as much as fits, without a
// terminator when it does not fit.
size_t EightyCharacterPath(Char* destination, size_t capacity) {
  // 3 + 72 + 4 = 79 characters, or 80 with the terminator. It is static so that the text is built
  // once.
  static const Text path = W("C:\\") + Text(72, u'p') + W(".exe");
  // With a capacity of 64 this copies 64 characters, returns 64 and writes no terminator.
  size_t n = path.size() < capacity ? path.size() : capacity;
  for (size_t i = 0; i < n; ++i) destination[i] = path[i];
  if (n < capacity) destination[n] = 0;
  return n;
}

TEST(ExecutablePath, LongPathIsCutTo63Characters) {
  trq_test::ScopedPiece path(trq::os::process_pieces(), &trq::os::ProcessPieces::executable_path, &EightyCharacterPath);
  Char out[64];
  memset(out, 0x55, sizeof out);
  trq::ExecutablePath(out, 64);
  // The first 63 characters are the drive's three and 60 of the p's. The 64th, which the replaced
  // piece did deliver, must give way to the terminator.
  Text expected = (W("C:\\") + Text(72, u'p') + W(".exe")).substr(0, 63);
  EXPECT_EQ(N(out, 64), N(expected));
  EXPECT_EQ(out[63], 0);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  Char out[1024];
  trq::ExecutablePath(out, 1024);
  std::string path = N(out, 1024);
  // Ties the test to the name of the program it is built into: renaming that program means
  // changing this text.
  EXPECT_NE(path.find("trq_unit_tests"), std::string::npos) << path;
  EXPECT_TRUE(path[0] == '/' || path[1] == ':') << path;  // a full path
}

TEST(ProcessId, IsStableWithinTheProcess) {
  uint32_t id = trq::os::ProcessId();
  EXPECT_NE(id, 0u);
  // Starts as 0, a value the check above rules out for the id, so the comparison fails if the
  // thread did not set it.
  uint32_t other = 0;
  InNewThread([&] { other = trq::os::ProcessId(); });
  EXPECT_EQ(id, other);
}

// ---- The guard of exported functions ---------------------------------------------------

struct Stopped {
  // The order of the members matters: RecordedNow fills them by position.
  unsigned int code;
  unsigned int line;
  std::string unit, operation;
  unsigned short module;
};

Stopped RecordedNow() {
  // Cleared first, so that a thread without a record yields zeros and empty names instead of stray
  // memory.
  _TRQErrorInfo info;
  memset(&info, 0, sizeof info);
  TRQGetError(&info);
  return {info.errorCode, info.line, N(info.fileName, 32), N(info.funcName, 128), info.moduleNo};
}

// What leaves a guarded body: its result, or the code of the exception that
// stopped it, recorded at the guard's line under the unit and the operation.
TEST(Guard, StopsEveryExceptionAndRecordsItsCode) {
  struct Case {
    const char* what;
    void (*raise)();
    unsigned int code;
  };
  // The code follows the type. bad_array_new_length derives from bad_alloc and so counts as lack
  // of memory; the other standard exceptions share one code, as does the int, which derives from
  // no exception class and which only a catch-all handler can stop.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, TRQ_ERR_NO_MEMORY},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, TRQ_ERR_NO_MEMORY},
      {"runtime_error", [] { throw std::runtime_error("x"); }, trq::kCodeException},
      {"length_error", [] { throw std::length_error("x"); }, trq::kCodeException},
      {"an int", [] { throw 7; }, trq::kCodeException},
  };
  for (const Case& c : cases) {
    // Puts a foreign record in place before every case, so that the one an earlier case left
    // cannot satisfy the checks.
    _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none"));
    unsigned int rc = trq::Guard(trq::unit::kGetDir, TRQ_TEXT("TRQSomething"), [&]() -> unsigned int {
      c.raise();
      return 0;
    });
    EXPECT_EQ(rc, c.code) << c.what;
    Stopped r = RecordedNow();
    EXPECT_EQ(r.code, c.code) << c.what;
    // Every case expects the same fixed number, whatever line the body threw from.
    EXPECT_EQ(r.line, 9000u) << c.what;
    EXPECT_EQ(r.unit, "GetDir") << c.what;
    EXPECT_EQ(r.operation, "TRQSomething") << c.what;
    EXPECT_EQ(r.module, TRQ_MODULE_COMMON) << c.what;
  }
  // Pins the code for other exceptions to the value that callers know from the public header.
  EXPECT_EQ(trq::kCodeException, static_cast<unsigned int>(TRQ_ERR_INVALID_ARG));
}

TEST(Guard, ResultsPassAndTheRecordStaysAlone) {
  _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none"));
  EXPECT_EQ(trq::Guard(trq::unit::kLogRead, TRQ_TEXT("TRQX"), [] { return 0x1234u; }), 0x1234u);
  bool ran = false;
  // A body without a result has nothing to hand back, so the flag shows that it ran.
  trq::Guard(trq::unit::kLogRead, TRQ_TEXT("TRQX"), [&] { ran = true; });
  EXPECT_TRUE(ran);
  // No code can be returned here; the record is the only trace of the exception.
  trq::Guard(trq::unit::kLogRead, TRQ_TEXT("TRQVoid"), [] { throw std::bad_alloc(); });  // a function without result
  EXPECT_EQ(RecordedNow().operation, "TRQVoid");
  // Replaces the TRQVoid record, so that the last check can show that a result of 0 writes none.
  _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none"));
  trq::Guard(trq::unit::kLogRead, TRQ_TEXT("TRQX"), [] { return 0u; });
  EXPECT_EQ(RecordedNow().operation, "none");
}

// An exported call inside another lets the exception pass: the outer call
// ends with it (no default in its place), records it under its own name, and
// what lay between is unwound.
TEST(Guard, AnInnerCallLetsTheExceptionPassToTheOutermost) {
  _TRQSetError(1, TRQ_TEXT("none"), 1, 1, TRQ_TEXT("none"));
  bool unwound = false;
  bool went_on = false;
  // Its destructor runs when the outer body is left, which shows that the exception really passed
  // through that body.
  struct Mark {
    bool* flag;
    ~Mark() { *flag = true; }
  };
  unsigned int rc = trq::Guard(trq::unit::kGetDir, TRQ_TEXT("TRQOuter"), [&]() -> unsigned int {
    Mark mark{&unwound};
    unsigned int inner =
        trq::Guard(trq::unit::kRegistry, TRQ_TEXT("TRQInner"), []() -> unsigned int { throw std::bad_alloc(); });
    // Reached only if the inner guard turned the exception into a return value. That value would
    // be nonzero, and went_on would become true.
    went_on = inner != 0;  // an outer call that took the inner failure for an ordinary one
    return 0;
  });
  EXPECT_EQ(rc, static_cast<unsigned int>(TRQ_ERR_NO_MEMORY));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(went_on);
  // The exception started in the inner call, but unit and operation are those of the outer one,
  // the call the user made.
  Stopped r = RecordedNow();
  EXPECT_EQ(r.unit, "GetDir");
  EXPECT_EQ(r.operation, "TRQOuter");
  // The next call is outermost again.
  EXPECT_EQ(trq::Guard(trq::unit::kRegistry, TRQ_TEXT("TRQInner"), []() -> unsigned int { throw 1; }),
            trq::kCodeException);
  // Had the nesting not been undone when the exception passed, this guard would take itself for an
  // inner one and let the int out into the test.
  EXPECT_EQ(RecordedNow().operation, "TRQInner");
}

}  // namespace
