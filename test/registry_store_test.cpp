// The SQLite registry store off Windows: names without case, sizes as Windows
// reports them, files that are no store, read-only files, and several
// processes at once.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// A store file that the process may read but not write. As root the file's
// mode does not stop writes, so the check runs in a child that drops to the
// user nobody.
TEST_F(Store, ReadOnlyFileRefusesWriteRights) {
  ASSERT_EQ(Set(TRQ_TEXT("V"), 11), 0u);
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_USERS, Product().c_str(), nullptr, nullptr, TRQ_TEXT("U"), 0, 1),
            TRQ_ERR_REG_WRITE) << "HKEY_USERS handles are read-only";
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
      if (TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), sub.c_str(),
                                  name.c_str(), static_cast<unsigned>(i), 1) != 0)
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

}  // namespace
