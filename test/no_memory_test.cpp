// Allocation failures at the interface: this program replaces the global
// operator new (every form) with a countdown that refuses the Nth request of
// the calling thread, either once or from then on. Each exported call that
// allocates runs for N = 1, 2, ... until it gets through without a refusal;
// every run in which a request was refused must end with the call's correct
// result, with TRQ_ERR_NO_MEMORY and a filled record, or with one of the
// call's own documented failures, and never with an exception or a crash.
// Leaks show under the linux-asan build.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "log_fixture.h"
#include "log_read_fixture.h"
#include "registry_fixture.h"
#include "test_support.h"

// ---- The countdown -------------------------------------------------------------

namespace {

enum class Refuse { kOnce, kFromThenOn };

// Only the thread that armed the countdown is counted: the capture server's
// threads allocate as they please.
thread_local bool t_armed = false;
thread_local long t_requests = 0;
thread_local long t_fail_at = 0;  // 0: never
thread_local Refuse t_mode = Refuse::kOnce;

bool Refused() {
  if (!t_armed) return false;
  const long n = ++t_requests;
  if (t_fail_at == 0) return false;
  return t_mode == Refuse::kOnce ? n == t_fail_at : n >= t_fail_at;
}

void* Allocate(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return malloc(size);
#if defined(_WIN32)
  return _aligned_malloc(size, alignment);
#else
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

void Release(void* block, size_t alignment) {
#if defined(_WIN32)
  if (alignment > alignof(std::max_align_t)) {
    _aligned_free(block);
    return;
  }
#else
  (void)alignment;
#endif
  free(block);
}

void* NewOrThrow(size_t size, size_t alignment) {
  void* block = Refused() ? nullptr : Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewOrNull(size_t size, size_t alignment) noexcept { return Refused() ? nullptr : Allocate(size, alignment); }

constexpr size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) { return NewOrThrow(size, kPlain); }
void* operator new[](size_t size) { return NewOrThrow(size, kPlain); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size, kPlain); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size, kPlain); }
void* operator new(size_t size, std::align_val_t a) { return NewOrThrow(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return NewOrThrow(size, static_cast<size_t>(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewOrNull(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewOrNull(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { Release(p, kPlain); }
void operator delete[](void* p) noexcept { Release(p, kPlain); }
void operator delete(void* p, size_t) noexcept { Release(p, kPlain); }
void operator delete[](void* p, size_t) noexcept { Release(p, kPlain); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, kPlain); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, kPlain); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}

namespace {

using namespace trq_test;

// Arms the countdown of the calling thread for its lifetime.
class Countdown {
 public:
  Countdown(long failAt, Refuse mode) {
    t_requests = 0;
    t_fail_at = failAt;
    t_mode = mode;
    t_armed = true;
  }
  ~Countdown() { Disarm(); }
  // Stops counting; the requests counted.
  long Disarm() {
    t_armed = false;
    return t_requests;
  }
};

// What the guard records for an allocation failure.
constexpr unsigned int kLineException = 9000;

// A failure that a call documents, which a refused allocation may also give
// (a platform piece that allocates without throwing fails as such).
struct Documented {
  unsigned int code;
  const char* unit;
  unsigned int line;
};

struct Call {
  const char* operation;              // the exported function, as the record names it
  const char* unit;                   // its unit
  std::function<unsigned int()> run;  // the call alone, while the countdown is armed
  // What the call left (its outputs), read once the countdown is disarmed.
  std::function<std::string()> outcome = [] { return std::string(); };
  // Releases what a successful run holds; after the countdown.
  std::function<void()> release = [] {};
  std::vector<Documented> documented = {};
};

std::string Describe(unsigned int rc, const Recorded& r) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", rc);
  return std::string(code) + " " + r.unit + ":" + std::to_string(r.line) + " " + r.operation;
}

// One run of a call under the countdown.
struct Run {
  long n;
  unsigned int rc;
  std::string outcome;
  Recorded recorded;
};

// Runs `call` with request n refused (0: none); returns the run and whether
// a request was refused.
bool RunOnce(const Call& call, long n, Refuse mode, Run* run) {
  ClearRecord();  // the thread's record exists before anything is counted
  long requests;
  {
    Countdown countdown(n, mode);
    run->rc = call.run();
    requests = countdown.Disarm();
  }
  run->n = n;
  run->recorded = LastFailure();
  run->outcome = call.outcome();
  call.release();
  return n != 0 && requests >= n;
}

// Checks a run in which a request was refused against the call's result
// without refusal.
void CheckRefusedRun(const Call& call, const Run& run, const Run& clean) {
  if (run.rc == clean.rc && run.outcome == clean.outcome) return;  // it got through all the same
  const Recorded& r = run.recorded;
  for (const Documented& d : call.documented) {
    // The reader goes on past a file that it cannot map, so its call may
    // still succeed with a later record.
    if (r.code == d.code && r.unit == d.unit && r.line == d.line && (run.rc == d.code || run.rc == 0)) return;
  }
  EXPECT_EQ(run.rc, static_cast<unsigned int>(TRQ_ERR_NO_MEMORY)) << "N " << run.n << ": " << Describe(run.rc, r);
  EXPECT_EQ(r.code, static_cast<unsigned int>(TRQ_ERR_NO_MEMORY)) << "N " << run.n;
  EXPECT_EQ(r.module, TRQ_MODULE_COMMON) << "N " << run.n;
  EXPECT_EQ(r.unit, call.unit) << "N " << run.n;
  EXPECT_EQ(r.line, kLineException) << "N " << run.n;
  EXPECT_EQ(r.operation, call.operation) << "N " << run.n;
}

// Runs `call` under the countdown in both modes, for N = 1, 2, ... until a
// run refuses nothing. The first runs come before any run without refusal,
// so that what a call allocates only once in a process is refused too.
void RunCountdown(const Call& call) {
  SCOPED_TRACE(call.operation);
  for (Refuse mode : {Refuse::kOnce, Refuse::kFromThenOn}) {
    SCOPED_TRACE(mode == Refuse::kOnce ? "refused once" : "refused from then on");
    std::vector<Run> refused;
    Run clean;
    for (long n = 1;; ++n) {
      Run run;
      if (!RunOnce(call, n, mode, &run)) {
        clean = run;
        break;
      }
      refused.push_back(run);
      ASSERT_LT(n, 100000) << "the call never gets through";
    }
    EXPECT_EQ(clean.rc, 0u) << "without refusal: " << Describe(clean.rc, clean.recorded);
    Run again;
    RunOnce(call, 0, mode, &again);
    EXPECT_EQ(again.rc, clean.rc);
    EXPECT_EQ(again.outcome, clean.outcome);
    for (const Run& run : refused) CheckRefusedRun(call, run, clean);
    ::testing::Test::RecordProperty(std::string(call.operation) + (mode == Refuse::kOnce ? "_once" : "_from"),
                                    static_cast<int>(refused.size()));
  }
}

std::string Str(const Char* text) { return N(text); }

// ---- Directories and the registry ------------------------------------------------

class NoMemoryRegistry : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    CleanUpProduct(HKEY_LOCAL_MACHINE);
    CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\" + ProductName());
    product_ = Product();
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"), nullptr,
                                         TRQ_TEXT("TOP"), TRQ_TEXT("C:\\Program Files\\Tesvor\\Top"), 1),
              0u);
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), product_.c_str(),
                                         TRQ_TEXT("Folder"), TRQ_TEXT("LOGS\\Configured\\Here"), 1),
              0u);
    ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                      TRQ_TEXT("Level"), 7, 1),
              0u);
  }

  Text product_;
};

TEST_F(NoMemoryRegistry, JoiningAndResolvingDirectories) {
  Char path[260];
  RunCountdown({"TRQCatDir", "GetDir",
                [&] {
                  memcpy(path, TRQ_TEXT("C:\\Program Files\\Top"), sizeof(TRQ_TEXT("C:\\Program Files\\Top")));
                  return TRQCatDir(path, TRQ_TEXT("LOG\\A long log name"), 260);
                },
                [&] { return Str(path); }});
  Char dir[260];
  RunCountdown({"TRQGetVXTopDir", "GetDir", [&] { return TRQGetVXTopDir(product_.c_str(), dir, 260); },
                [&] { return Str(dir); }});
  // The log's folder is configured: a default folder in its place would be
  // a wrong directory, not a failure.
  RunCountdown({"TRQGetLogDir", "GetDir", [&] { return TRQGetLogDir(product_.c_str(), product_.c_str(), dir, 260); },
                [&] { return Str(dir); }});
}

TEST_F(NoMemoryRegistry, KeysAndValues) {
  HKEY key = nullptr;
  RunCountdown({"TRQOpenRegistry", "Registry",
                [&] {
                  key = nullptr;
                  return TRQOpenRegistry(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                         nullptr, 0, &key);
                },
                [] { return std::string(); },
                [&] {
                  if (key != nullptr) TRQCloseRegistry(key);
                }});
  unsigned int value = 0;
  RunCountdown({"TRQGetCommonRegistryU32", "Registry",
                [&] {
                  value = 0;
                  return TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"),
                                                 TRQ_TEXT("ALM"), TRQ_TEXT("Level"), 4, &value);
                },
                [&] { return std::to_string(value); }});
  Char text[260];
  RunCountdown({"TRQGetCommonRegistryString", "Registry",
                [&] {
                  unsigned int bytes = sizeof text;
                  return TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"), nullptr,
                                                    TRQ_TEXT("TOP"), TRQ_TEXT("default"), text, &bytes);
                },
                [&] { return Str(text); }});
  RunCountdown({"TRQSetCommonRegistryU32", "Registry", [&] {
                  return TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"),
                                                 TRQ_TEXT("ALM"), TRQ_TEXT("Written"), 9, 1);
                }});
  RunCountdown({"TRQSetCommonRegistryString", "Registry", [&] {
                  return TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, product_.c_str(), TRQ_TEXT("COMMON"),
                                                    TRQ_TEXT("ALM"), TRQ_TEXT("WrittenText"),
                                                    TRQ_TEXT("a text longer than any short string"), 1);
                }});
  // The product name: neither the default of a missing key nor of a
  // missing value stands in for a stored name.
  CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\QuorinProductInfo");
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("QuorinProductInfo"), nullptr, nullptr,
                                       TRQ_TEXT("Product_Name"), TRQ_TEXT("STORED"), 1),
            0u);
  Char name[32];
  RunCountdown({"TRQGetProductName", "Registry",
                [&] {
                  memset(name, 0, sizeof name);
                  return TRQGetProductName(name, 32);
                },
                [&] { return Str(name); }});
}

// ---- The reader --------------------------------------------------------------------

// The file set and the mapping allocate through the platform layer without
// throwing, and fail as what they do: no file found, a file that cannot be
// opened or mapped, and, when no file can be mapped, a move that runs out of
// files.
const std::vector<Documented> kMappingFailures = {{TRQ_ERR_NOT_FOUND, "LogRead", 1181},
                                                  {TRQ_ERR_LOG_FILE, "LogRead", 1261},
                                                  {TRQ_ERR_LOG_FILE, "LogRead", 1275},
                                                  {TRQ_ERR_NOT_FOUND, "LogRead", 1009}};

class NoMemoryReader : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    for (int day = 1; day <= 3; ++day) {
      char name[64];
      snprintf(name, sizeof name, "ALM%d-201804%02d.log", day, day);
      std::string lines;
      for (int i = 0; i < 3; ++i)
        lines += "2018/04/0" + std::to_string(day) + " 10:24:4" + std::to_string(i) + " +09:00,EVENT,record " +
                 std::to_string(i) + "\r\n";
      dir_.Write(name, lines);
    }
    // Another log's files beside them, which the listing must leave out.
    dir_.Write("ALMX1-20180401.log", "2018/04/01 10:24:40 +09:00,EVENT,other\r\n");
    memset(&cursor_, 0, sizeof cursor_);
  }

  // The record under the cursor and the cursor's file; the cursor closed.
  std::string Current() {
    Char line[512];
    unsigned int length = 512;
    std::string got = TRQGetLog(&cursor_, line, &length) == 0 ? Str(line) : "(no record)";
    got += " in " + Str(cursor_.curFile);
    return got;
  }
  void Close() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
    memset(&cursor_, 0, sizeof cursor_);
  }

  TempDir dir_;
  TRQLogPointer cursor_;
};

TEST_F(NoMemoryReader, OpeningAndWalkingALog) {
  const Text directory = dir_.dir();
  // Without files the cursor has no current file; a refused allocation in
  // the listing is not "no files".
  RunCountdown({"TRQOpenLogDirect2", "LogRead",
                [&] { return TRQOpenLogDirect2(TRQ_TEXT("TESVOR"), TRQ_TEXT("ALM"), directory.c_str(), &cursor_); },
                [&] { return Current(); }, [&] { Close(); }, kMappingFailures});
  ASSERT_EQ(TRQOpenLogDirect2(TRQ_TEXT("TESVOR"), TRQ_TEXT("ALM"), directory.c_str(), &cursor_), 0u);
  RunCountdown({"TRQSeekLog", "LogRead",
                [&] {
                  // From the first file to the last, which maps another file.
                  unsigned int rc = TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, &cursor_);
                  return rc != 0 ? rc : TRQSeekLog(TRQ_SEEK_LAST, 0, 0, &cursor_);
                },
                [&] {
                  Char line[512];
                  unsigned int length = 512;
                  return TRQGetLog(&cursor_, line, &length) == 0 ? Str(line) : std::string("(no record)");
                },
                [] {}, kMappingFailures});
  Close();
}

// TRQOpenLog resolves the directory through the registry first.
TEST_F(NoMemoryReader, OpeningALogByItsConfiguredDirectory) {
  CleanUpProduct(HKEY_LOCAL_MACHINE);
  CleanUpKey(HKEY_LOCAL_MACHINE, "Software\\KESTRAND\\TESVOR\\COMMON\\ALM");
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                       TRQ_TEXT("TOP"), dir_.dir().c_str(), 1),
            0u);
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), TRQ_TEXT("ALM"),
                                       TRQ_TEXT("Folder"), TRQ_TEXT("."), 1),
            0u);
  const Text product = Product();
  // TRQOpenLog reports every failure of the open as its own
  // TRQ_ERR_INVALID_ARG at line 67.
  RunCountdown({"TRQOpenLog",
                "LogRead",
                [&] { return TRQOpenLog(product.c_str(), TRQ_TEXT("ALM"), &cursor_); },
                [&] { return Current(); },
                [&] { Close(); },
                {{TRQ_ERR_INVALID_ARG, "LogRead", 67}}});
  RunCountdown({"TRQOpenLog2", "LogRead", [&] { return TRQOpenLog2(product.c_str(), TRQ_TEXT("ALM"), &cursor_); },
                [&] { return Current(); }, [&] { Close(); }, kMappingFailures});
}

// ---- Logging -------------------------------------------------------------------------

class NoMemoryLogging : public LogTest {};

TEST_F(NoMemoryLogging, InitialisingLogging) {
  Text name(16, 0);
  RunCountdown({"TRQInitLog", "LogInit", [] { return TRQInitLog(TRQ_TEXT("APP"), 0x21); },
                [&] {
                  // A failed init leaves no half context behind.
                  unsigned short module = 0;
                  unsigned int rc = TRQGetInitLogInfo(&name[0], &module);
                  return rc == 0 ? N(name.c_str()) + "/" + std::to_string(module) : std::string("not initialised");
                },
                [] { TRQEndLog(); }});
}

TEST_F(NoMemoryLogging, WritingLines) {
  Init("APP");
  // DEBUG lines pass the default level 4.
  const Call calls[] = {
      {"_TRQPutEventLog", "LogWrite",
       [] {
         return _TRQPutEventLog(TRQ_TEXT("LOGA"), TRQ_TEXT("text"), TRQ_TEXT("src/unit.cpp"), 1, 2, TRQ_TEXT("detail"));
       }},
      {"_TRQPutDataLog", "LogWrite",
       [] {
         static char data[] = "0123456789";
         return _TRQPutDataLog(TRQ_TEXT("LOGA"), TRQ_TEXT("text"), TRQ_TEXT("src/unit.cpp"), 1, 2, data, 10);
       }},
      {"_TRQPutDebugLog", "LogWrite",
       [] {
         return _TRQPutDebugLog(TRQ_TEXT("LOGA"), TRQ_TEXT("text"), TRQ_TEXT("src/unit.cpp"), 1, 5, 2,
                                TRQ_TEXT("detail"));
       }},
      {"TRQPutHistoryLog", "LogWrite",
       [] {
         return TRQPutHistoryLog(TRQ_TEXT("LOGA"), 5, TRQ_TEXT("1"), TRQ_TEXT("2"), TRQ_TEXT("3"), TRQ_TEXT("4"),
                                 TRQ_TEXT("5"), TRQ_TEXT("6"), TRQ_TEXT("7"), TRQ_TEXT("8"), TRQ_TEXT("9"),
                                 TRQ_TEXT("10"));
       }},
  };
  for (const Call& call : calls) RunCountdown(call);
}

// The error dialog and the debug dialog: off Windows they write to standard
// error, which allocates.
TEST_F(NoMemoryLogging, Dialogs) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows message box waits for a user";
#else
  // The answer is the button, 0 when the box could not be shown; the record
  // then says why.
  RunCountdown({"TRQDispErrorDlg", "TRQErrorDlg", [] {
                  return TRQDispErrorDlg(MB_OK, TRQ_TEXT("box")) == IDOK ? 0u
                                                                         : static_cast<unsigned>(TRQ_ERR_NO_MEMORY);
                }});
#endif
}

}  // namespace
