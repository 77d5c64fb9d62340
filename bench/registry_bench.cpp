// The cost of TRQGetCommonRegistryU32 on an existing value (the DEBUG and
// HISTORY writers pay it on every call), beside reading the same value
// straight from the SQLite store with one prepared statement.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "TRQCommon.h"

namespace {

// A store in a temporary directory with DebugLevel = 3 below
// TESVOR\COMMON\SMPLOG, for the life of the program.
class BenchStore {
 public:
  BenchStore() {
    char pattern[] = "/tmp/trq-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    dir_ = pattern;
    path_ = dir_ + "/registry.db";
    setenv("TRQ_REGISTRY", path_.c_str(), 1);
    if (TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"), TRQ_TEXT("SMPLOG"),
                                TRQ_TEXT("DebugLevel"), 3, 1) != 0)
      abort();
  }
  ~BenchStore() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

void BM_GetCommonRegistryU32(benchmark::State& state) {
  Store();
  unsigned int value = 0;
  for (auto _ : state) {
    unsigned int code = TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"),
                                                TRQ_TEXT("SMPLOG"), TRQ_TEXT("DebugLevel"), 4, &value);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(value);
  }
  if (value != 3) state.SkipWithError("wrong value");
}
BENCHMARK(BM_GetCommonRegistryU32);

// A writer whose init name has no key of its own pays this on every call.
void BM_GetCommonRegistryU32MissingKey(benchmark::State& state) {
  Store();
  unsigned int value = 0;
  for (auto _ : state) {
    unsigned int code = TRQGetCommonRegistryU32(HKEY_LOCAL_MACHINE, TRQ_TEXT("TESVOR"), TRQ_TEXT("COMMON"),
                                                TRQ_TEXT("NOLOG"), TRQ_TEXT("DebugLevel"), 4, &value);
    benchmark::DoNotOptimize(code);
  }
  if (value != 4) state.SkipWithError("wrong value");
}
BENCHMARK(BM_GetCommonRegistryU32MissingKey);

// The floor: one prepared statement that finds the value by its key's path,
// in a transaction of its own per read as the library's reads are.
void BM_SqlitePreparedRead(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(Store().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the store");
    return;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT v.data FROM vals v JOIN keys k ON v.key = k.id"
                     " WHERE k.root = 2 AND k.fold = ?1 AND v.fold = ?2",
                     -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, "SOFTWARE\\KESTRAND\\TESVOR\\COMMON\\SMPLOG", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, "DEBUGLEVEL", -1, SQLITE_STATIC);
  unsigned int value = 0;
  for (auto _ : state) {
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
      value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<unsigned>(data[3]) << 24);
    }
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(value);
  }
  if (value != 3) state.SkipWithError("wrong value");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePreparedRead);

}  // namespace
