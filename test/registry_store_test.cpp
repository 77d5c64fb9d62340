// The SQLite registry store off Windows: names without case, sizes as Windows
// reports them, files that are no store, read-only files, several processes
// at once, and a store that another connection keeps busy.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TRQCommon.h"
#include "child_process.h"
#include "os/os.h"
#include "os/store_tools.h"
#include "registry_fixture.h"
#include "test_support.h"

namespace {

using trq_test::Char;
using trq_test::InChild;
using trq_test::InChildren;
using trq_test::N;
using trq_test::RegistryTest;
using trq_test::Text;
using trq_test::W;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class Store : public RegistryTest {
 protected:
  unsigned int Set(const Char* name, unsigned int value) {
    return TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, name, value, 1);
  }
  unsigned int Get(const Char* name, unsigned int* value) {
    return TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr, name, 0xDEAD,
                                   value);
  }
};

TEST_F(Store, NamesCompareWithoutCaseBeyondAscii) {
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("Caf\u00e9"), TRQ_TEXT("\u0434\u043e\u043c"), nullptr,
                                    TRQ_TEXT("Stra\u00dfe\u00ff"), 3, 1),
            0u);
  unsigned int value = 0;
  EXPECT_EQ(TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("CAF\u00c9"), TRQ_TEXT("\u0414\u041e\u041c"), nullptr,
                                    TRQ_TEXT("STRA\u00dfE\u0178"), 0, &value),
            0u);
  EXPECT_EQ(value, 3u);
  // Writing under another case changes the one value.
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("caf\u00e9"), TRQ_TEXT("\u0414\u043e\u043c"), nullptr,
                                    TRQ_TEXT("stra\u00dfe\u00ff"), 4, 0),
            0u);
  HKEY key = nullptr;
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, TRQ_TEXT("Caf\u00e9"), TRQ_TEXT("\u0434\u043e\u043c"), nullptr, nullptr,
                            0, &key),
            0u);
  std::vector<trq::os::StoreValue> values;
  ASSERT_EQ(trq::os::StoreListValues(key, &values), 0);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, (std::vector<uint8_t>{4, 0, 0, 0}));
  TRQCloseRegistry(key);
}

TEST_F(Store, SizesAreThoseWindowsReports) {
  HKEY key = nullptr;
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), nullptr, nullptr, nullptr, 1, &key), 0u);
  for (size_t n : {0u, 1u, 10u, 300u}) {
    Text text(n, Char('s'));
    ASSERT_EQ(TRQSetRegistryString(key, TRQ_TEXT("S"), text.c_str(), 1), 0u);
    uint32_t kind = 0, size = 0;
    ASSERT_EQ(trq::os::StoreQueryValue(key, TRQ_TEXT("S"), &kind, nullptr, &size), 0);
    EXPECT_EQ(kind, trq::os::kKindString);
    EXPECT_EQ(size, (n + 1) * 2) << n;
  }
  ASSERT_EQ(TRQSetRegistryU32(key, TRQ_TEXT("D"), 0x01020304u, 1), 0u);
  std::vector<trq::os::StoreValue> values;
  ASSERT_EQ(trq::os::StoreListValues(key, &values), 0);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].kind, trq::os::kKindDword);
  EXPECT_EQ(values[0].data, (std::vector<uint8_t>{4, 3, 2, 1})) << "little-endian, 4 bytes";
  TRQCloseRegistry(key);
}

TEST_F(Store, HandlesThatAreNotOpenAreRefused) {
  HKEY key = nullptr;
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), nullptr, nullptr, nullptr, 1, &key), 0u);
  ASSERT_EQ(TRQCloseRegistry(key), 0u);
  EXPECT_EQ(TRQCloseRegistry(key), TRQ_ERR_INVALID_ARG) << "closed twice";
  EXPECT_RECORDED("Registry", 212, TRQ_ERR_INVALID_ARG, "TRQCloseRegistry");
  unsigned int value = 0;
  EXPECT_EQ(TRQGetRegistryU32(key, TRQ_TEXT("V"), 5, &value), TRQ_ERR_REG_READ);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(TRQSetRegistryU32(reinterpret_cast<HKEY>(&value), TRQ_TEXT("V"), 1, 1), TRQ_ERR_REG_WRITE);
}

TEST_F(Store, KeyDeletedUnderAnOpenHandle) {
  HKEY key = nullptr;
  ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("K"), nullptr, nullptr, 1, &key), 0u);
  ASSERT_EQ(TRQSetRegistryU32(key, TRQ_TEXT("V"), 1, 1), 0u);
  ASSERT_EQ(trq::os::StoreDeleteTree(HKEY_LOCAL_MACHINE, W("software\\kestrand\\" + ProductName()).c_str()), 0);
  unsigned int value = 0;
  EXPECT_EQ(TRQGetRegistryU32(key, TRQ_TEXT("V"), 9, &value), TRQ_ERR_REG_READ);
  EXPECT_EQ(TRQSetRegistryU32(key, TRQ_TEXT("V"), 2, 1), TRQ_ERR_REG_WRITE);
  EXPECT_EQ(TRQCloseRegistry(key), 0u);
}

TEST_F(Store, FilesThatAreNoStoreFailEveryOpenAndStayAsTheyWere) {
  std::string sqliteHeader("SQLite format 3\0", 16);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"text", "TOP=/opt/prod\n"},
      // Truncated to nothing; a new store is never made in its place.
      {"empty file", ""},
      {"damaged header", sqliteHeader + std::string(4080, '\x7f')},
  };
  // Another program's SQLite database.
  {
    std::string other = dir() + "/other.db";
    std::string command = "sqlite3 '" + other + "' 'CREATE TABLE t(x); INSERT INTO t VALUES (1);' 2>/dev/null";
    if (system(command.c_str()) == 0) cases.push_back({"foreign database", ReadFile(other)});
  }
  // A store with its pages overwritten past the header.
  {
    ASSERT_EQ(Set(TRQ_TEXT("V"), 1), 0u);
    std::string store = ReadFile(StorePath());
    ASSERT_GT(store.size(), 4096u);
    for (size_t i = 4096; i < store.size(); ++i) store[i] = '\x5a';
    cases.push_back({"damaged store", store});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir() + "/bad.db";
    WriteFile(path, c.bytes);
    setenv("TRQ_REGISTRY", path.c_str(), 1);
    unsigned int value = 0;
    EXPECT_EQ(Get(TRQ_TEXT("V"), &value), TRQ_ERR_REG_READ);
    EXPECT_EQ(value, 0xDEADu);
    EXPECT_RECORDED("Registry", 186, TRQ_ERR_REG_READ, "TRQOpenRegistry");
    EXPECT_EQ(Set(TRQ_TEXT("V"), 2), TRQ_ERR_REG_READ);
    HKEY key = nullptr;
    EXPECT_EQ(TRQOpenRegistry(HKEY_USERS, nullptr, nullptr, nullptr, nullptr, 1, &key), TRQ_ERR_REG_READ);
    EXPECT_EQ(ReadFile(path), c.bytes) << "the file is left as it was";
    setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
  }
}

TEST_F(Store, DefaultFileNeedsNoSetUp) {
  unsetenv("TRQ_REGISTRY");
  std::string config = dir() + "/config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(Set(TRQ_TEXT("V"), 8), 0u);
  struct stat info;
  EXPECT_EQ(stat((config + "/trq/registry.db").c_str(), &info), 0) << "created with its directory";
  EXPECT_EQ(trq::os::StoreLocation(), config + "/trq/registry.db");
  unsetenv("XDG_CONFIG_HOME");
  setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
}

// Where there is no store, every call that only reads fails as for a missing
// key (the default delivered, the failure at the usual line) and leaves no
// file or directory behind; the first write makes the store.
TEST_F(Store, ReadsOfAMissingStoreMakeNoStore) {
  struct Read {
    const char* what;
    std::function<bool()> fails_as_missing;
  };
  const std::vector<Read> reads = {
      {"TRQGetCommonRegistryU32",
       [&] {
         unsigned int value = 0;
         return Get(TRQ_TEXT("V"), &value) == TRQ_ERR_REG_READ && value == 0xDEAD &&
                trq_test::LastFailure().line == 186;
       }},
      {"TRQGetCommonRegistryString",
       [&] {
         Char text[16] = {};
         unsigned int bytes = sizeof text;
         return TRQGetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                           TRQ_TEXT("TOP"), TRQ_TEXT("dflt"), text, &bytes) == TRQ_ERR_REG_READ &&
                Text(text) == TRQ_TEXT("dflt");
       }},
      {"TRQOpenRegistry without create",
       [&] {
         HKEY key = nullptr;
         return TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), nullptr, nullptr, nullptr, 0, &key) ==
                    TRQ_ERR_REG_READ &&
                key == nullptr;
       }},
      {"TRQGetRegistryU32 on a root",
       [&] {
         unsigned int value = 0;
         return TRQGetRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("V"), 7, &value) == TRQ_ERR_REG_READ && value == 7 &&
                trq_test::LastFailure().line == 268;
       }},
      {"TRQGetProductName",
       [&] {
         Char name[16] = {};
         return TRQGetProductName(name, 16) == 0 && Text(name) == TRQ_TEXT("TESVOR");
       }},
      {"StoreListValues",
       [&] {
         std::vector<trq::os::StoreValue> values;
         return trq::os::StoreListValues(HKEY_LOCAL_MACHINE, &values) == trq::os::kStoreNotFound;
       }},
      {"StoreDeleteValue",
       [&] { return trq::os::StoreDeleteValue(HKEY_LOCAL_MACHINE, TRQ_TEXT("V")) == trq::os::kStoreNotFound; }},
      {"StoreDeleteTree",
       [&] { return trq::os::StoreDeleteTree(HKEY_LOCAL_MACHINE, TRQ_TEXT("Software")) == trq::os::kStoreNotFound; }},
  };
  struct Place {
    const char* what;
    const char* registry;  // TRQ_REGISTRY below the test's directory, or null for the default file
    const char* config;    // XDG_CONFIG_HOME below the test's directory
    bool made_by_write;    // a named file's directory is not made, as before
  };
  const Place places[] = {
      {"a named file", "/missing.db", nullptr, true},
      {"a named file in a missing directory", "/no/such/dir/missing.db", nullptr, false},
      {"the default file", nullptr, "/config", true},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    const std::string path = dir() + (place.registry != nullptr ? std::string(place.registry)
                                                                : std::string(place.config) + "/trq/registry.db");
    if (place.registry != nullptr) {
      setenv("TRQ_REGISTRY", path.c_str(), 1);
    } else {
      unsetenv("TRQ_REGISTRY");
      setenv("XDG_CONFIG_HOME", (dir() + place.config).c_str(), 1);
    }
    EXPECT_EQ(trq::os::StoreLocation(), path);
    EXPECT_FALSE(trq::os::StoreExists());
    for (const Read& read : reads) {
      EXPECT_TRUE(read.fails_as_missing()) << read.what;
      // Nothing at all below the test's directory but the test's own store.
      size_t entries = 0;
      for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        EXPECT_EQ(entry.path().string(), StorePath()) << read.what << " made it";
        ++entries;
      }
      EXPECT_LE(entries, 1u);
    }
    EXPECT_EQ(Set(TRQ_TEXT("V"), 5) == 0, place.made_by_write) << "the first write makes the store";
    EXPECT_EQ(trq::os::StoreExists(), place.made_by_write);
    unsigned int value = 0;
    EXPECT_EQ(Get(TRQ_TEXT("V"), &value) == 0, place.made_by_write);
    EXPECT_EQ(value, place.made_by_write ? 5u : 0xDEADu);
    std::filesystem::remove_all(dir() + "/no");
    std::filesystem::remove_all(dir() + "/config");
    unlink(path.c_str());
    unsetenv("XDG_CONFIG_HOME");
    setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
  }
}

// A store file that the process may read but not write. As root the file's
// mode does not stop writes, so the check runs in a child that drops to the
// user nobody.
TEST_F(Store, ReadOnlyFileRefusesWriteRights) {
  ASSERT_EQ(Set(TRQ_TEXT("V"), 11), 0u);
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_USERS, Product().c_str(), nullptr, nullptr, TRQ_TEXT("U"), 0, 1),
            TRQ_ERR_REG_WRITE)
      << "HKEY_USERS handles are read-only";
  HKEY users = nullptr;
  const uint32_t twelve = 12;
  ASSERT_EQ(trq::os::StoreOpenKey(HKEY_USERS, W(".Default\\Software\\KESTRAND\\" + ProductName()).c_str(), 0x2001F,
                                  true, &users),
            0);
  ASSERT_EQ(trq::os::StoreSetValue(users, TRQ_TEXT("U"), trq::os::kKindDword, &twelve, 4), 0);
  trq::os::StoreCloseKey(users);
  ASSERT_EQ(chmod(StorePath().c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  const std::string before = ReadFile(StorePath());

  bool root = geteuid() == 0;
  int result = InChild([&]() -> int {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;
    if (access(StorePath().c_str(), W_OK) == 0) return 78;
    unsigned int value = 0;
    // Below HKEY_LOCAL_MACHINE every open asks for write rights.
    if (Get(TRQ_TEXT("V"), &value) != TRQ_ERR_REG_READ || value != 0xDEAD) return 1;
    if (Set(TRQ_TEXT("V"), 2) != TRQ_ERR_REG_READ) return 2;
    // HKEY_USERS asks for read rights only.
    if (TRQGetCommonRegistryU32(HKEY_USERS, Product().c_str(), nullptr, nullptr, TRQ_TEXT("U"), 0, &value) != 0 ||
        value != 12)
      return 3;
    return 0;
  });
  chmod(StorePath().c_str(), 0644);
  if (result == 77) GTEST_SKIP() << "running as root and cannot drop to the user nobody: read-only case not checked";
  if (result == 78) GTEST_SKIP() << "the file stays writable (privileges not dropped): read-only case not checked";
  EXPECT_EQ(result, 0) << "failed step in the child";
  EXPECT_EQ(ReadFile(StorePath()), before);
}

TEST_F(Store, ValueChangedByAnotherProcessIsSeenByTheNextRead) {
  unsigned int value = 0;
  ASSERT_EQ(Set(TRQ_TEXT("DebugLevel"), 1), 0u);
  ASSERT_EQ(Get(TRQ_TEXT("DebugLevel"), &value), 0u);
  ASSERT_EQ(value, 1u);
  for (unsigned int next : {2u, 3u, 0u}) {
    ASSERT_EQ(InChild([&] { return Set(TRQ_TEXT("DebugLevel"), next) == 0 ? 0 : 1; }), 0);
    ASSERT_EQ(Get(TRQ_TEXT("DebugLevel"), &value), 0u);
    EXPECT_EQ(value, next);
  }
}

TEST_F(Store, ChangesAreSeenAlsoWhenAnotherProgramSwitchedTheJournalMode) {
  unsigned int value = 0;
  ASSERT_EQ(Set(TRQ_TEXT("DebugLevel"), 1), 0u);
  ASSERT_EQ(Get(TRQ_TEXT("DebugLevel"), &value), 0u);
  std::string command = "sqlite3 '" + StorePath() + "' 'PRAGMA journal_mode=WAL;' >/dev/null 2>&1";
  if (system(command.c_str()) != 0) GTEST_SKIP() << "no sqlite3 program to switch the journal mode with";
  for (unsigned int next : {5u, 6u}) {
    ASSERT_EQ(InChild([&] { return Set(TRQ_TEXT("DebugLevel"), next) == 0 ? 0 : 1; }), 0);
    ASSERT_EQ(Get(TRQ_TEXT("DebugLevel"), &value), 0u);
    EXPECT_EQ(value, next);
  }
}

TEST_F(Store, SeveralProcessesAtOnceLoseNoWrite) {
  constexpr int kProcesses = 6;
  constexpr int kWrites = 40;
  ASSERT_EQ(Set(TRQ_TEXT("Start"), 1), 0u);  // the parent uses the store before forking
  std::vector<int> statuses = InChildren(kProcesses, [&](int p) {
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) {
      // Each process creates keys of its own (with shared parents) and
      // writes values into a shared key, reading between the writes.
      Text sub = W("P" + std::to_string(p) + "\\N" + std::to_string(i % 4));
      Text name = W("V" + std::to_string(p) + "_" + std::to_string(i));
      if (TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), sub.c_str(), name.c_str(),
                                  static_cast<unsigned>(i), 1) != 0)
        ++failures;
      if (Set(name.c_str(), static_cast<unsigned>(p * 1000 + i)) != 0) ++failures;
      unsigned int value = 0;
      if (Get(TRQ_TEXT("Start"), &value) != 0 || value != 1) ++failures;
    }
    return failures == 0 ? 0 : 1;
  });
  for (int status : statuses) EXPECT_EQ(status, 0) << "a call failed in a child";
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      Text name = W("V" + std::to_string(p) + "_" + std::to_string(i));
      unsigned int value = 0;
      ASSERT_EQ(Get(name.c_str(), &value), 0u) << N(name);
      EXPECT_EQ(value, static_cast<unsigned>(p * 1000 + i));
    }
  }
}

// ---- A store that another connection keeps busy ---------------------------------

using Clock = std::chrono::steady_clock;
const Clock::duration kBusyWait = std::chrono::milliseconds(trq::os::kStoreBusyWaitMs);
// A call that gives up on a busy store takes about kBusyWait; four times that
// leaves room for a loaded two-core machine and is still far below the
// minute that a call could once wait.
const Clock::duration kGaveUpWithin = 4 * kBusyWait;

long long Milliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Another connection to the store file that keeps the store busy until
// Release or the end of the scope: a write transaction (BEGIN IMMEDIATE:
// writers wait, readers go on) or an exclusive lock (BEGIN EXCLUSIVE: every
// access to the file waits).
class StoreHeld {
 public:
  StoreHeld(const std::string& path, const char* begin) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      held_ = sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~StoreHeld() {
    Release();
    sqlite3_close(db_);
  }
  StoreHeld(const StoreHeld&) = delete;
  StoreHeld& operator=(const StoreHeld&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_.exchange(false)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  std::atomic<bool> held_{false};
};

// One call of a table, made in a thread of its own: what it returned, how
// long it took, and the failure its thread's record shows.
struct Outcome {
  long result = -1;
  Clock::duration took{};
  trq_test::Recorded record{};
};

struct Call {
  const char* what;
  std::function<long()> call;
};

std::vector<Outcome> CallAtOnce(const std::vector<Call>& calls) {
  std::vector<Outcome> outcomes(calls.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&calls, &outcomes, i] {
      Clock::time_point start = Clock::now();
      outcomes[i].result = calls[i].call();
      outcomes[i].took = Clock::now() - start;
      outcomes[i].record = trq_test::LastFailure();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

constexpr int kReadsWhileWaiting = 5;

class BusyStore : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    ASSERT_EQ(TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("Busy"), nullptr, nullptr, 1, &key_), 0u);
  }
  void TearDown() override {
    TRQCloseRegistry(key_);
    Store::TearDown();
  }
  unsigned int Number(const Char* name) {
    unsigned int value = 0;
    EXPECT_EQ(TRQGetRegistryU32(key_, name, 0xDEAD, &value), 0u) << N(name);
    return value;
  }
  Text String(const Char* name) {
    Char text[64] = {};
    unsigned int bytes = sizeof text;
    EXPECT_EQ(TRQGetRegistryString(key_, name, nullptr, text, &bytes), 0u) << N(name);
    return text;
  }
  unsigned int OpenNew(int create) {
    HKEY key = nullptr;
    unsigned int code = TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("Busy"), TRQ_TEXT("New"),
                                        nullptr, create, &key);
    if (code == 0) TRQCloseRegistry(key);
    return code;
  }

  // Starts `waiter`, a call that waits for the held store, in a thread of
  // its own, reads `name` through key_ meanwhile, then releases the store.
  // The reads are spread out, so that the waiter is surely inside its wait by
  // the later ones; those that gave `expected` and ended while the waiter
  // still waited are counted.
  struct WhileWaiting {
    int reads;
    unsigned int result;  // the waiter's
  };
  WhileWaiting ReadWhileAnotherWaits(StoreHeld* held, const std::function<unsigned int()>& waiter, const Char* name,
                                     unsigned int expected) {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    WhileWaiting outcome = {0, ~0u};
    std::thread thread([&] {
      started = true;
      outcome.result = waiter();
      done = true;
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < kReadsWhileWaiting && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      unsigned int value = 0;
      unsigned int code = TRQGetRegistryU32(key_, name, 0xDEAD, &value);
      if (done) break;
      EXPECT_EQ(code, 0u) << N(name);
      EXPECT_EQ(value, expected) << N(name);
      ++outcome.reads;
    }
    held->Release();
    thread.join();
    return outcome;
  }

  HKEY key_ = nullptr;
};

// A writer that waits for a busy store holds up no other thread: reads from
// the file while another connection writes, and reads from the cache while
// it holds the file exclusively, all end while the writer still waits; the
// writer then gets the store once it is free.
TEST_F(BusyStore, ReadsGoOnWhileAWriterWaits) {
  struct Case {
    const char* what;
    const char* hold;
    const Char* read;
    unsigned int expected;
  };
  const Case cases[] = {
      {"write transaction, a value from the file", "BEGIN IMMEDIATE", TRQ_TEXT("Fresh"), 2},
      {"exclusive lock, a value from the cache", "BEGIN EXCLUSIVE", TRQ_TEXT("Cached"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Cached"), 1, 1), 0u);
    ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Fresh"), 2, 1), 0u);
    ASSERT_EQ(Number(TRQ_TEXT("Cached")), 1u);  // Fresh is not read before it is held
    StoreHeld held(StorePath(), c.hold);
    ASSERT_TRUE(held.held());
    WhileWaiting outcome = ReadWhileAnotherWaits(
        &held, [&] { return TRQSetRegistryU32(key_, TRQ_TEXT("Written"), 3, 1); }, c.read, c.expected);
    EXPECT_EQ(outcome.reads, kReadsWhileWaiting) << "reads stalled behind the writer's wait";
    EXPECT_EQ(outcome.result, 0u) << "the store was busy for far less than a call waits";
    EXPECT_EQ(Number(TRQ_TEXT("Written")), 3u);
    EXPECT_EQ(Number(TRQ_TEXT("Cached")), 1u);
    EXPECT_EQ(Number(TRQ_TEXT("Fresh")), 2u);
  }
}

// Opening a store that is held (TRQ_REGISTRY names another file by now)
// holds up no call through a handle of the store opened before.
TEST_F(BusyStore, OpeningAHeldStoreHoldsUpNoCallOnTheStoreOpenBefore) {
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 1, 1), 0u);
  const std::string other = dir() + "/other.db";
  ASSERT_EQ(InChild([&] {
              setenv("TRQ_REGISTRY", other.c_str(), 1);
              return Set(TRQ_TEXT("V"), 1) == 0 ? 0 : 1;
            }),
            0)
      << "the other store is not made";
  StoreHeld held(other, "BEGIN EXCLUSIVE");
  ASSERT_TRUE(held.held());
  setenv("TRQ_REGISTRY", other.c_str(), 1);
  WhileWaiting outcome = ReadWhileAnotherWaits(
      &held, [&] { return Set(TRQ_TEXT("V"), 2); }, TRQ_TEXT("D"), 1);
  setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
  EXPECT_EQ(outcome.reads, kReadsWhileWaiting) << "reads stalled behind the open of the held store";
  EXPECT_EQ(outcome.result, 0u) << "the store was busy for far less than a call waits";
}

// A store held longer than a call waits: each call, all at once in threads of
// their own, gives up after about the wait (not one after the other) with
// the registry failure at its fixed line, a read delivering its default; a
// process that opens the store meanwhile finds it busy, not damaged; and
// afterwards every value is as it was and the store takes writes again.
TEST_F(BusyStore, HeldLongerThanTheWaitFailsAtTheFixedLinesAndKeepsEveryValue) {
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 1, 1), 0u);
  ASSERT_EQ(TRQSetRegistryString(key_, TRQ_TEXT("S"), TRQ_TEXT("old"), 1), 0u);
  StoreHeld held(StorePath(), "BEGIN EXCLUSIVE");
  ASSERT_TRUE(held.held());

  Clock::time_point start = Clock::now();
  int opened = InChild([] {
    HKEY software = nullptr;
    long status = trq::os::StoreOpenKey(HKEY_LOCAL_MACHINE, TRQ_TEXT("Software"), 0x20019, false, &software);
    return status == trq::os::kStoreBusy ? 0 : 1;
  });
  EXPECT_EQ(opened, 0) << "a new process's open of the held store is not reported busy";
  EXPECT_LT(Milliseconds(Clock::now() - start), Milliseconds(kGaveUpWithin));

  unsigned int number = 0;
  Char text[16] = {};
  unsigned int textBytes = sizeof text;
  std::vector<trq::os::StoreValue> listed;
  struct Expected {
    long result;
    unsigned int line;  // 0 for a store call, which records nothing
    const char* operation;
  };
  const std::vector<Call> calls = {
      {"open, creating a key", [&] { return static_cast<long>(OpenNew(1)); }},
      {"number read", [&] { return static_cast<long>(TRQGetRegistryU32(key_, TRQ_TEXT("D"), 0xDEAD, &number)); }},
      {"string read",
       [&] {
         return static_cast<long>(TRQGetRegistryString(key_, TRQ_TEXT("S"), TRQ_TEXT("dflt"), text, &textBytes));
       }},
      {"number write", [&] { return static_cast<long>(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 2, 1)); }},
      {"string write",
       [&] { return static_cast<long>(TRQSetRegistryString(key_, TRQ_TEXT("S"), TRQ_TEXT("new"), 1)); }},
      {"number write to an existing value",
       [&] { return static_cast<long>(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 3, 0)); }},
      {"store: list values", [&] { return trq::os::StoreListValues(key_, &listed); }},
      {"store: delete a value", [&] { return trq::os::StoreDeleteValue(key_, TRQ_TEXT("D")); }},
  };
  const Expected expected[] = {
      {TRQ_ERR_REG_READ, 186, "TRQOpenRegistry"},
      {TRQ_ERR_REG_READ, 268, "TRQGetRegistryU32"},
      {TRQ_ERR_REG_READ, 327, "TRQGetRegistryString"},
      {TRQ_ERR_REG_WRITE, 415, "TRQSetRegistryU32"},
      {TRQ_ERR_REG_WRITE, 473, "TRQSetRegistryString"},
      // The existence test of a write without the create flag is a read.
      {TRQ_ERR_REG_READ, 405, "TRQSetRegistryU32"},
      {trq::os::kStoreBusy, 0, nullptr},
      {trq::os::kStoreBusy, 0, nullptr},
  };
  ASSERT_EQ(calls.size(), std::size(expected));
  std::vector<Outcome> outcomes = CallAtOnce(calls);
  held.Release();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].what);
    EXPECT_EQ(outcomes[i].result, expected[i].result);
    EXPECT_LT(Milliseconds(outcomes[i].took), Milliseconds(kGaveUpWithin));
    if (expected[i].line == 0) continue;
    EXPECT_EQ(outcomes[i].record.line, expected[i].line);
    EXPECT_EQ(outcomes[i].record.code, static_cast<unsigned>(expected[i].result));
    EXPECT_EQ(outcomes[i].record.operation, expected[i].operation);
    EXPECT_EQ(outcomes[i].record.unit, "Registry");
  }
  EXPECT_EQ(number, 0xDEADu) << "the number read delivers its default";
  EXPECT_EQ(Text(text), Text(TRQ_TEXT("dflt"))) << "the string read delivers its default";

  EXPECT_EQ(Number(TRQ_TEXT("D")), 1u);
  EXPECT_EQ(String(TRQ_TEXT("S")), Text(TRQ_TEXT("old")));
  EXPECT_EQ(OpenNew(0), TRQ_ERR_REG_READ) << "a key was made";
  listed.clear();
  ASSERT_EQ(trq::os::StoreListValues(key_, &listed), trq::os::kStoreOk);
  EXPECT_EQ(listed.size(), 2u);
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 5, 0), 0u);
  EXPECT_EQ(Number(TRQ_TEXT("D")), 5u);
}

// Threads that write and read the same key at once, each call on a
// connection of its own and through the one cache: a thread reads back what
// it wrote last, and a value that one thread raises is never seen to go back.
TEST_F(BusyStore, ThreadsAtOnceReadWhatWasWrittenLast) {
  constexpr int kThreads = 4;
  constexpr unsigned int kRounds = 200;
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Raised"), 0, 1), 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Text own = W("Own" + std::to_string(t));
      unsigned int seen = 0;
      for (unsigned int i = 1; i <= kRounds; ++i) {
        unsigned int value = 0;
        if (TRQSetRegistryU32(key_, own.c_str(), i, 1) != 0) ++failures;
        if (TRQGetRegistryU32(key_, own.c_str(), 0, &value) != 0 || value != i) ++failures;
        if (t == 0) {
          if (TRQSetRegistryU32(key_, TRQ_TEXT("Raised"), i, 0) != 0) ++failures;
        } else {
          if (TRQGetRegistryU32(key_, TRQ_TEXT("Raised"), 0, &value) != 0 || value < seen) ++failures;
          seen = value;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Number(TRQ_TEXT("Raised")), kRounds);
}

// A store held for a fraction of the wait: every call waits for it and does
// what it was asked, and what was there stays.
TEST_F(BusyStore, HeldForLessThanTheWaitServesEveryCall) {
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 1, 1), 0u);
  ASSERT_EQ(TRQSetRegistryU32(key_, TRQ_TEXT("Kept"), 7, 1), 0u);
  StoreHeld held(StorePath(), "BEGIN EXCLUSIVE");
  ASSERT_TRUE(held.held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(kBusyWait / 5);
    held.Release();
  });
  unsigned int kept = 0;
  const std::vector<Call> calls = {
      {"open, creating a key", [&] { return static_cast<long>(OpenNew(1)); }},
      {"number read", [&] { return static_cast<long>(TRQGetRegistryU32(key_, TRQ_TEXT("Kept"), 0, &kept)); }},
      {"number write", [&] { return static_cast<long>(TRQSetRegistryU32(key_, TRQ_TEXT("D"), 2, 0)); }},
      {"string write",
       [&] { return static_cast<long>(TRQSetRegistryString(key_, TRQ_TEXT("S"), TRQ_TEXT("new"), 1)); }},
  };
  std::vector<Outcome> outcomes = CallAtOnce(calls);
  releaser.join();
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(outcomes[i].result, 0) << calls[i].what;
  EXPECT_EQ(kept, 7u);
  EXPECT_EQ(Number(TRQ_TEXT("D")), 2u);
  EXPECT_EQ(String(TRQ_TEXT("S")), Text(TRQ_TEXT("new")));
  EXPECT_EQ(Number(TRQ_TEXT("Kept")), 7u);
  EXPECT_EQ(OpenNew(0), 0u);
}

}  // namespace
