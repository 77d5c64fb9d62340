// The registry store off Windows (a SQLite database) under several
// processes at once, and as a damaged file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>

#include <sqlite3.h>

#include "child_process.h"
#include "registry_fixture.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

using trq_test::InChild;
using trq_test::InChildren;
using trq_test::Text;
using trq_test::W;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a SQLite database with nothing in it (a table made and
// dropped again), written at `scratch` and removed.
std::string EmptySqliteDatabase(const std::string& scratch) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(x); DROP TABLE t;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string bytes = ReadAll(scratch);
  unlink(scratch.c_str());
  return bytes;
}

class RegistryProcesses : public trq_test::RegistryTest {
 protected:
  unsigned int Set(const Text& key, const Text& name, unsigned int value) {
    return TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), key.c_str(), name.c_str(),
                                   value, 1);
  }
  unsigned int Get(const Text& key, const Text& name, unsigned int* value) {
    return TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), key.c_str(), name.c_str(),
                                   0xDEAD, value);
  }
};

// Eight processes each write their own values into one shared key and read
// back their own and the others' values as they go. No call may fail (a
// store that stayed locked would fail it), and every value written is there
// at the end.
TEST_F(RegistryProcesses, EightProcessesLoseNoUpdate) {
  constexpr int kProcesses = 8;
  const int values = ShortOrLong(100, 1000);
  const Text shared = W("Shared");
  ASSERT_EQ(Set(shared, W("Start"), 1), 0u);
  Stopwatch clock;
  std::vector<int> statuses = InChildren(kProcesses, [&](int p) {
    int failures = 0;
    for (int i = 0; i < values; ++i) {
      Text name = W("V" + std::to_string(p) + "_" + std::to_string(i));
      if (unsigned int rc = Set(shared, name, static_cast<unsigned>(p * 100000 + i)); rc != 0) {
        fprintf(stderr, "process %d: write %d failed: 0x%08x at line %u\n", p, i, rc, trq_test::LastFailure().line);
        ++failures;
      }
      unsigned int value = 0;
      if (Get(shared, name, &value) != 0 || value != static_cast<unsigned>(p * 100000 + i)) ++failures;
      // Another process's value, which may not be written yet.
      Text other = W("V" + std::to_string((p + 1) % kProcesses) + "_" + std::to_string(i));
      unsigned int rc = Get(shared, other, &value);
      if (rc != 0 && rc != TRQ_ERR_REG_READ) ++failures;
      if (rc == 0 && value != static_cast<unsigned>(((p + 1) % kProcesses) * 100000 + i)) ++failures;
      if (rc == TRQ_ERR_REG_READ && trq_test::LastFailure().line != 268) ++failures;  // missing, not locked
    }
    return failures > 100 ? 100 : failures;
  });
  int failures = 0;
  for (int status : statuses) {
    ASSERT_GE(status, 0);
    ASSERT_LE(status, 100) << "a child ended by a signal";
    failures += status;
  }
  double seconds = clock.seconds();
  EXPECT_EQ(failures, 0) << "calls failed in the children";
  int lost = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < values; ++i) {
      unsigned int value = 0;
      if (Get(shared, W("V" + std::to_string(p) + "_" + std::to_string(i)), &value) != 0 ||
          value != static_cast<unsigned>(p * 100000 + i))
        ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
  Figure("registry_processes_lost_updates", lost, "values");
  Figure("registry_processes_failed_calls", failures, "calls");
  Figure("registry_processes_writes_per_second", kProcesses * values / seconds, "writes/s");
}

// Many processes that find no store at once: each goes on as if it had made
// the one store there is, and none finds a half-made file (so none reports a
// damaged store).
TEST_F(RegistryProcesses, FirstUsersAtOnceShareOneNewStore) {
  constexpr int kProcesses = 16;
  const int rounds = ShortOrLong(5, 50);
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string path = dir() + "/first" + std::to_string(round) + ".db";
    setenv("TRQ_REGISTRY", path.c_str(), 1);
    for (int status : InChildren(kProcesses, [&](int p) {
           return Set(W("First"), W("P" + std::to_string(p)), static_cast<unsigned>(p)) == 0 ? 0 : 1;
         })) {
      failures += status == 0 ? 0 : 1;
    }
    for (int p = 0; p < kProcesses; ++p) {
      unsigned int value = 0xDEAD;
      EXPECT_EQ(Get(W("First"), W("P" + std::to_string(p)), &value), 0u) << "round " << round << " process " << p;
      EXPECT_EQ(value, static_cast<unsigned>(p));
    }
  }
  setenv("TRQ_REGISTRY", StorePath().c_str(), 1);
  EXPECT_EQ(failures, 0) << "first writes that failed";
  // Only the stores: no file that a store was made in is left behind.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().extension(), ".db") << entry.path();
    ++entries;
  }
  EXPECT_LE(entries, static_cast<size_t>(rounds) + 1);
}

enum class Damage { kCorrupt, kTruncated, kForeign, kEmptyFile, kEmptyDatabase };
struct DamageCase {
  const char* name;
  Damage damage;
};
// Test names and listings show the case by its name.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class RegistryDamaged : public RegistryProcesses, public ::testing::WithParamInterface<DamageCase> {};

// A damaged store is reported by every call, the file stays as it is, and
// no log directory is made up in its place.
TEST_P(RegistryDamaged, ClearErrorFileUntouched) {
  const Text key = W("ALM");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Set(key, W("Value" + std::to_string(i)), i), 0u);
  ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), nullptr,
                                       TRQ_TEXT("TOP"), TRQ_TEXT("/opt/tesvor"), 1),
            0u);
  std::string bytes = ReadAll(StorePath());
  ASSERT_GT(bytes.size(), 4096u);
  switch (GetParam().damage) {
    case Damage::kCorrupt:
      // The pages after the first filled with garbage.
      for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ 0x5A);
      break;
    case Damage::kTruncated: bytes.resize(bytes.size() / 2 + 100); break;
    case Damage::kForeign: bytes = "[settings]\nlevel=4\n"; break;
    case Damage::kEmptyFile: bytes.clear(); break;
    case Damage::kEmptyDatabase:
      bytes = EmptySqliteDatabase(dir() + "/empty.sqlite");
      ASSERT_GE(bytes.size(), 100u) << "no database written";
      break;
  }
  {
    std::ofstream out(StorePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct stat before;
  ASSERT_EQ(stat(StorePath().c_str(), &before), 0);
  // A fresh process, so that no cache of this one answers.
  int failed_step = InChild([&] {
    unsigned int value = 0;
    if (Get(key, W("Value5"), &value) != TRQ_ERR_REG_READ || value != 0xDEAD) return 1;
    if (Set(key, W("Value5"), 77) == 0) return 2;
    TRQ_WCHAR dir[260] = {};
    // The log's directory comes from the store: without a readable store
    // there is none, rather than a default below some other directory.
    if (TRQGetLogDir(Product().c_str(), TRQ_TEXT("ALM"), dir, 260) == 0) return 3;
    if (dir[0] != 0) return 4;
    return 0;
  });
  EXPECT_EQ(failed_step, 0) << "failed step in the child";
  struct stat after;
  ASSERT_EQ(stat(StorePath().c_str(), &after), 0);
  EXPECT_TRUE(ReadAll(StorePath()) == bytes) << "the file was rewritten";
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  // Nothing beside it either (a journal left behind, a new store).
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, RegistryDamaged,
    ::testing::Values(DamageCase{"corrupt", Damage::kCorrupt}, DamageCase{"truncated", Damage::kTruncated},
                      DamageCase{"foreign", Damage::kForeign}, DamageCase{"empty_file", Damage::kEmptyFile},
                      DamageCase{"empty_database", Damage::kEmptyDatabase}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

// The page of the store's value table that holds its last values: the
// right-most child of the table's root page, a b-tree page other than page 1
// that a write to the table's first value never visits.
long LastValuesPage(const std::string& path, size_t* page_size) {
  sqlite3* db = nullptr;
  long page = -1;
  long root = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema"
                       " WHERE name = 'vals'",
                       -1, &statement, nullptr);
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      root = sqlite3_column_int(statement, 0);
      *page_size = static_cast<size_t>(sqlite3_column_int(statement, 1));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  std::string bytes = ReadAll(path);
  size_t at = static_cast<size_t>(root - 1) * *page_size;
  // An interior index page (type 2) keeps its right-most child at bytes 8..11.
  if (root > 1 && at + 12 <= bytes.size() && bytes[at] == 2) {
    const unsigned char* child = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8);
    page = (long{child[0]} << 24) | (long{child[1]} << 16) | (long{child[2]} << 8) | child[3];
  }
  return page;
}

// A store that opens and reads as usual but has one damaged page takes no
// write: each fails at its fixed line, the file stays as it was, and reads
// of the whole pages go on.
TEST_F(RegistryProcesses, DamagedInnerPageTakesNoWrite) {
  const Text key = W("ALM");
  // A key without values, made first: deleting it looks for its values
  // before the first of ALM's, far from the damaged page.
  const Text empty = W("Software\\KESTRAND\\" + ProductName() + "\\COMMON\\Empty");
  HKEY made = nullptr;
  ASSERT_EQ(trq::os::StoreOpenKey(HKEY_LOCAL_MACHINE, empty.c_str(), trq::os::kRightRead, true, &made), 0);
  trq::os::StoreCloseKey(made);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Set(key, W("Value" + std::to_string(i)), i), 0u);
  size_t page_size = 0;
  long page = LastValuesPage(StorePath(), &page_size);
  ASSERT_GT(page, 1) << "no value page found";
  std::string bytes = ReadAll(StorePath());
  ASSERT_LE(static_cast<size_t>(page) * page_size, bytes.size());
  bytes.replace(static_cast<size_t>(page - 1) * page_size, page_size, page_size, '\x5a');
  {
    std::ofstream out(StorePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Each write in a fresh process, as the first write of that process.
  struct Write {
    const char* what;
    unsigned int expected;
    unsigned int line;  // of the recorded failure
    std::function<unsigned int()> write;
  };
  const Write writes[] = {
      {"number", TRQ_ERR_REG_WRITE, 415, [&] { return Set(key, W("Value0"), 77); }},
      {"string", TRQ_ERR_REG_WRITE, 473,
       [&] {
         return TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), key.c_str(),
                                           TRQ_TEXT("Value0"), TRQ_TEXT("x"), 1);
       }},
      // A new key is made by the open, whose failure line it is.
      {"new key", TRQ_ERR_REG_READ, 186, [&] { return Set(W("NewKey"), W("Value0"), 77); }},
      {"value deleted", trq::os::kStoreCorrupt, 0,
       [&] {
         HKEY opened = nullptr;
         if (TRQOpenRegistry(HKEY_LOCAL_MACHINE, Product().c_str(), TRQ_TEXT("COMMON"), key.c_str(), nullptr, 0,
                             &opened) != 0)
           return 1u;
         unsigned int status = static_cast<unsigned int>(trq::os::StoreDeleteValue(opened, TRQ_TEXT("Value0")));
         TRQCloseRegistry(opened);
         return status;
       }},
      {"key deleted", trq::os::kStoreCorrupt, 0,
       [&] { return static_cast<unsigned int>(trq::os::StoreDeleteTree(HKEY_LOCAL_MACHINE, empty.c_str())); }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    int failed_step = InChild([&] {
      unsigned int value = 0;
      if (Get(key, W("Value0"), &value) != 0 || value != 0) return 1;  // its page is whole
      if (write.write() != write.expected) return 2;
      if (write.line != 0 && trq_test::LastFailure().line != write.line) return 3;
      if (Get(key, W("Value0"), &value) != 0 || value != 0) return 4;
      return 0;
    });
    EXPECT_EQ(failed_step, 0) << "failed step in the child";
    EXPECT_TRUE(ReadAll(StorePath()) == bytes) << "the file was written";
  }
}

}  // namespace
}  // namespace trq_suite
