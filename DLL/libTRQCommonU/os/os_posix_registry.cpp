// The registry store off Windows: a SQLite database.
//
// Layout of the database (application_id 'TRQR', user_version 1):
//   keys(id, root, path, fold)  one row per key; root 0..3 for HKEY_CLASSES_ROOT
//                               .. HKEY_USERS; path as first created, with '\'
//                               between components; fold is the path in the
//                               case-folded form that names are compared by.
//                               The root itself is the row with the empty path.
//   vals(key, name, fold, kind, data)  one row per value; data holds the bytes
//                               exactly as written (strings as UTF-16LE with
//                               their terminator, numbers as 4 bytes).
//
// The database uses SQLite's rollback journal rather than WAL: a reader then
// needs nothing but a read lock on the file itself, so a store on a read-only
// file or a read-only mount stays readable. Each read is one statement in its
// own transaction, so the next read sees what another process committed.
// Writers take the write lock up front (BEGIN IMMEDIATE); a busy store is
// waited for (busy timeout) and retried, and never reported as "locked" unless
// it stays locked.
//
// Reads are answered from a per-process cache while the database's file
// change counter (header bytes 24..27, which SQLite raises on every commit in
// rollback-journal mode) stays as it was when the cache was filled: one pread
// per call instead of a read transaction, and a commit by any process empties
// the cache for the next call. A file not in rollback-journal mode (header
// byte 18 other than 1) is never served from the cache.
//
// A new store is set up whole in a file of its own beside the store's path
// and then linked into place (never over a file that is there): so a store
// file is never seen half made, and a file at the path that is empty,
// damaged or someone else's is refused and left as it is.
//
// One connection per process, guarded by one mutex; a connection that a
// forked child inherited is not used by the child.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "os.h"
#include "store_tools.h"

namespace trq {
namespace os {
namespace {

constexpr int kApplicationId = 0x54525152;  // "TRQR"
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 2000;
constexpr int kBusyRetries = 30;  // on top of the busy timeout
constexpr long kStoreIoFailed = 1016;  // ERROR_REGISTRY_IO_FAILED
constexpr size_t kMaxComponent = 255;  // Windows' limit for one key name
constexpr uintptr_t kFirstRoot = 0x80000000u;
constexpr uint32_t kRootCount = 4;  // HKEY_CLASSES_ROOT .. HKEY_USERS
constexpr uint32_t kWriteRights = kRightSetValue | kRightCreateSubKey;

using Text = std::u16string;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Resets a statement (and drops its bindings) when the scope ends, so that no
// read transaction stays open between calls.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

long FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kStoreOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStoreBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kStoreAccessDenied;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
      return kStoreBadDb;
    case SQLITE_CANTOPEN:
      return kStoreNotFound;
    case SQLITE_CONSTRAINT:
      return kStoreKeyDeleted;
    default:
      return kStoreIoFailed;
  }
}

void PauseBriefly(int attempt) {
  struct timespec pause = {0, (attempt < 10 ? 1 : 10) * 1000000L};
  nanosleep(&pause, nullptr);
}

// Steps a statement that runs in a transaction of its own, retrying while the
// store is busy beyond the busy timeout.
int StepRetrying(sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  for (int attempt = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < kBusyRetries; ++attempt) {
    sqlite3_reset(statement);
    PauseBriefly(attempt);
    rc = sqlite3_step(statement);
  }
  return rc;
}

int ExecRetrying(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  for (int attempt = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < kBusyRetries; ++attempt) {
    PauseBriefly(attempt);
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  return rc;
}

// A write transaction; rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) { rc_ = ExecRetrying(db_, "BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  int begun() const { return rc_; }
  int Commit() {
    int rc = ExecRetrying(db_, "COMMIT");
    if (rc == SQLITE_OK) done_ = true;
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// The case-folded form by which Windows compares key and value names: ASCII,
// Latin-1, Greek, Cyrillic and full-width Latin letters in upper case.
Char FoldChar(Char c) {
  if (c >= u'a' && c <= u'z') return static_cast<Char>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<Char>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<Char>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<Char>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<Char>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<Char>(c - 0x20);
  return c;
}

Text Fold(const Text& text) {
  Text out(text);
  for (Char& c : out) c = FoldChar(c);
  return out;
}

Text FromTerminated(const Char* text) { return text == nullptr ? Text() : Text(text); }

// Checks and tidies a key path: components separated by single '\'; a
// trailing '\' is dropped; a leading or doubled '\' or a component longer
// than Windows allows is refused.
bool NormalizePath(const Text& path, Text* out) {
  Text tidy = path;
  if (!tidy.empty() && tidy.back() == u'\\') tidy.pop_back();
  size_t start = 0;
  while (start <= tidy.size() && !tidy.empty()) {
    size_t end = tidy.find(u'\\', start);
    if (end == Text::npos) end = tidy.size();
    if (end == start || end - start > kMaxComponent) return false;
    start = end + 1;
  }
  *out = tidy;
  return true;
}

Text JoinPath(const Text& base, const Text& path) {
  if (base.empty()) return path;
  if (path.empty()) return base;
  return base + u'\\' + path;
}

int BindText(sqlite3_stmt* statement, int index, const Text& text) {
  return sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * sizeof(Char)),
                             SQLITE_TRANSIENT);
}

Text ColumnText(sqlite3_stmt* statement, int column) {
  const void* text = sqlite3_column_text16(statement, column);
  int bytes = sqlite3_column_bytes16(statement, column);
  if (text == nullptr) return Text();
  return Text(static_cast<const Char*>(text), static_cast<size_t>(bytes) / sizeof(Char));
}

// Counts the forks that led to this process: a child's connection must be
// its own. Cheaper than asking for the process id on every call.
std::atomic<unsigned> g_fork_generation{0};
void CountFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
unsigned ForkGeneration() {
  static bool registered = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

// ---- One open database ---------------------------------------------------------

class Store {
 public:
  // Opens the store at `path`, creating an empty store where there is no
  // file. A file that is no registry store (an empty file among them) is
  // refused with kStoreBadDb and not touched.
  static long Open(const std::string& path, std::shared_ptr<Store>* out);
  ~Store() {
    if (header_fd_ >= 0) close(header_fd_);
  }

  const std::string& path() const { return path_; }
  // The fork generation of the process that opened the store.
  unsigned owner() const { return owner_; }
  bool read_only() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

  // The row of a root key: made with the store and never deleted.
  int64_t RootId(uint32_t root) const { return root_ids_[root]; }
  long FindKey(uint32_t root, const Text& fold, int64_t* id);
  long FindKeyInFile(uint32_t root, const Text& fold, int64_t* id);
  long CreateKey(uint32_t root, const Text& path, int64_t* id);
  long KeyExists(int64_t id);
  long QueryValue(int64_t key, const Text& name, uint32_t* kind, void* data, uint32_t* size);
  long SetValue(int64_t key, const Text& name, uint32_t kind, const void* data, uint32_t size);
  long ListSubkeys(uint32_t root, const Text& fold, std::vector<StoreText>* names);
  long ListValues(int64_t key, std::vector<StoreValue>* values);
  long DeleteValue(int64_t key, const Text& name);
  long DeleteTree(uint32_t root, const Text& fold);

 private:
  // True when cached answers may be used; empties the cache when the file
  // changed since it was filled.
  bool CacheIsCurrent();
  void ForgetCache() {
    keys_.clear();
    values_.clear();
    cache_valid_ = false;
  }
  long Prepare(const char* sql, Statement* statement);
  long CheckSchema();

  struct CachedValue {
    long status;  // kStoreOk or kStoreNotFound
    uint32_t kind;
    std::string data;
  };
  static constexpr size_t kCacheLimit = 4096;  // entries of each map
  static long Deliver(const CachedValue& value, uint32_t* kind, void* data, uint32_t* size);

  std::string path_;
  unsigned owner_ = 0;
  int64_t root_ids_[kRootCount] = {0, 0, 0, 0};
  int header_fd_ = -1;  // read-only descriptor for the change counter
  bool cache_valid_ = false;
  uint32_t cached_counter_ = 0;
  std::unordered_map<std::u16string, int64_t> keys_;       // root + fold -> id, or -1 when missing
  std::unordered_map<std::u16string, CachedValue> values_;  // key id + fold -> value
  Connection db_;
  Statement find_key_;
  Statement query_value_;
  Statement set_value_;
};

long Store::Prepare(const char* sql, Statement* statement) {
  // Preparing reads the schema, which waits for the busy timeout like any
  // read and may then still find the store busy: retried as steps are.
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  for (int attempt = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < kBusyRetries; ++attempt) {
    PauseBriefly(attempt);
    rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  }
  statement->reset(raw);
  return FromSqlite(rc);
}

long Store::CheckSchema() {
  const char* sql =
      "SELECT (SELECT application_id FROM pragma_application_id),"
      " (SELECT user_version FROM pragma_user_version)";
  Statement statement;
  long status = Prepare(sql, &statement);
  if (status != kStoreOk) return status == kStoreBusy ? status : kStoreBadDb;
  int rc = StepRetrying(statement.get());
  if (rc != SQLITE_ROW) return FromSqlite(rc) == kStoreOk ? kStoreBadDb : FromSqlite(rc);
  bool ours = sqlite3_column_int(statement.get(), 0) == kApplicationId &&
              sqlite3_column_int(statement.get(), 1) == kSchemaVersion;
  return ours ? kStoreOk : kStoreBadDb;
}

// Writes an empty store to `file`, which exists and is empty.
long WriteEmptyStore(const std::string& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  static const char kSchema[] =
      "BEGIN;"
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, root INTEGER NOT NULL, path TEXT NOT NULL,"
      " fold TEXT NOT NULL, UNIQUE(root, fold));"
      "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
      " name TEXT NOT NULL, fold TEXT NOT NULL, kind INTEGER NOT NULL, data BLOB NOT NULL,"
      " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
      "INSERT INTO keys(root, path, fold) VALUES (0, '', ''), (1, '', ''), (2, '', ''), (3, '', '');"
      "PRAGMA application_id = 1414680914;"
      "PRAGMA user_version = 1;"
      "COMMIT;";
  static_assert(kApplicationId == 1414680914, "the schema text carries the application id");
  static_assert(kSchemaVersion == 1, "the schema text carries the schema version");
  return FromSqlite(sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr));
}

// Puts a new empty store at `path` unless a file is there by now. The store
// is made whole in a file of its own in the same directory and linked to
// `path`; when another process got there first, its store stays and this one
// goes. File systems without hard links get a rename that refuses to replace.
long CreateStore(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::string file;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    file = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // 0644 less the umask, as SQLite creates its files.
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return errno == EACCES || errno == EROFS ? kStoreAccessDenied : kStoreNotFound;
  }
  if (fd < 0) return kStoreIoFailed;
  close(fd);
  long status = WriteEmptyStore(file);
  if (status == kStoreOk && link(file.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
      status = errno == EACCES || errno == EROFS ? kStoreAccessDenied : kStoreIoFailed;
    }
  }
  unlink(file.c_str());
  unlink((file + "-journal").c_str());
  return status;
}

long Store::Open(const std::string& path, std::shared_ptr<Store>* out) {
  std::shared_ptr<Store> store(new Store);
  store->path_ = path;
  store->owner_ = ForkGeneration();
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE: SQLite would leave an empty file behind,
  // which no process could tell from a damaged store.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_CANTOPEN && access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    sqlite3_close_v2(raw);
    raw = nullptr;
    if (long created = CreateStore(path); created != kStoreOk) return created;
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  store->db_.reset(raw);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  long status = store->CheckSchema();
  if (status != kStoreOk) return status;
  if ((status = store->Prepare("SELECT id FROM keys WHERE root = ?1 AND fold = ?2", &store->find_key_)) != kStoreOk ||
      (status = store->Prepare("SELECT kind, data FROM vals WHERE key = ?1 AND fold = ?2", &store->query_value_)) !=
          kStoreOk ||
      (status = store->Prepare("INSERT INTO vals(key, name, fold, kind, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                               " ON CONFLICT(key, fold) DO UPDATE SET kind = excluded.kind, data = excluded.data",
                               &store->set_value_)) != kStoreOk) {
    return status == kStoreOk ? kStoreBadDb : status;
  }
  for (uint32_t root = 0; root < kRootCount; ++root) {
    if (store->FindKeyInFile(root, Text(), &store->root_ids_[root]) != kStoreOk) return kStoreBadDb;
  }
  store->header_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *out = std::move(store);
  return kStoreOk;
}

bool Store::CacheIsCurrent() {
  unsigned char header[10];
  if (header_fd_ < 0 || pread(header_fd_, header, sizeof header, 18) != static_cast<ssize_t>(sizeof header)) {
    ForgetCache();
    return false;
  }
  uint32_t counter = (uint32_t{header[6]} << 24) | (uint32_t{header[7]} << 16) | (uint32_t{header[8]} << 8) | header[9];
  if (header[0] != 1) {  // not the rollback journal: the counter says nothing
    ForgetCache();
    return false;
  }
  if (!cache_valid_ || counter != cached_counter_ || keys_.size() > kCacheLimit || values_.size() > kCacheLimit) {
    ForgetCache();
    cached_counter_ = counter;
    cache_valid_ = true;
  }
  return true;
}

std::u16string CacheKey(int64_t number, const Text& fold) {
  std::u16string key(4, u'\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char16_t>((static_cast<uint64_t>(number) >> (16 * i)) & 0xFFFF);
  return key + fold;
}

long Store::FindKey(uint32_t root, const Text& fold, int64_t* id) {
  bool cached = CacheIsCurrent();
  std::u16string cacheKey;
  if (cached) {
    cacheKey = CacheKey(root, fold);
    auto found = keys_.find(cacheKey);
    if (found != keys_.end()) {
      if (found->second < 0) return kStoreNotFound;
      *id = found->second;
      return kStoreOk;
    }
  }
  long status = FindKeyInFile(root, fold, id);
  if (cached && (status == kStoreOk || status == kStoreNotFound)) keys_[cacheKey] = status == kStoreOk ? *id : -1;
  return status;
}

long Store::FindKeyInFile(uint32_t root, const Text& fold, int64_t* id) {
  sqlite3_stmt* statement = find_key_.get();
  StatementUse use(statement);
  sqlite3_bind_int(statement, 1, static_cast<int>(root));
  BindText(statement, 2, fold);
  int rc = StepRetrying(statement);
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *id = sqlite3_column_int64(statement, 0);
  return kStoreOk;
}

long Store::CreateKey(uint32_t root, const Text& path, int64_t* id) {
  Text fold = Fold(path);
  long status = FindKey(root, fold, id);
  if (status != kStoreNotFound) return status;
  if (read_only()) return kStoreAccessDenied;

  WriteTransaction transaction(db_.get());
  if (transaction.begun() != SQLITE_OK) return FromSqlite(transaction.begun());
  Statement insert;
  if ((status = Prepare("INSERT OR IGNORE INTO keys(root, path, fold) VALUES (?1, ?2, ?3)", &insert)) != kStoreOk)
    return status;
  // Every parent below the root, then the key itself.
  for (size_t end = 0; end != Text::npos;) {
    end = path.find(u'\\', end == 0 ? 0 : end + 1);
    size_t length = end == Text::npos ? path.size() : end;
    StatementUse use(insert.get());
    sqlite3_bind_int(insert.get(), 1, static_cast<int>(root));
    BindText(insert.get(), 2, path.substr(0, length));
    BindText(insert.get(), 3, fold.substr(0, length));
    int rc = sqlite3_step(insert.get());
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  ForgetCache();
  if ((status = FindKeyInFile(root, fold, id)) != kStoreOk) return status;
  return FromSqlite(transaction.Commit());
}

long Store::KeyExists(int64_t id) {
  Statement statement;
  long status = Prepare("SELECT 1 FROM keys WHERE id = ?1", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int64(statement.get(), 1, id);
  int rc = StepRetrying(statement.get());
  if (rc == SQLITE_DONE) return kStoreKeyDeleted;
  return rc == SQLITE_ROW ? kStoreOk : FromSqlite(rc);
}

long Store::QueryValue(int64_t key, const Text& name, uint32_t* kind, void* data, uint32_t* size) {
  bool cached = CacheIsCurrent();
  Text fold = Fold(name);
  std::u16string cacheKey = CacheKey(key, fold);
  auto found = cached ? values_.find(cacheKey) : values_.end();
  if (found == values_.end()) {
    CachedValue value;
    sqlite3_stmt* statement = query_value_.get();
    StatementUse use(statement);
    sqlite3_bind_int64(statement, 1, key);
    BindText(statement, 2, fold);
    int rc = StepRetrying(statement);
    if (rc == SQLITE_DONE) {
      long exists = KeyExists(key);
      if (exists != kStoreOk) return exists;
      value.status = kStoreNotFound;
      value.kind = kKindNone;
    } else if (rc == SQLITE_ROW) {
      value.status = kStoreOk;
      value.kind = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
      const char* blob = static_cast<const char*>(sqlite3_column_blob(statement, 1));
      value.data.assign(blob == nullptr ? "" : blob, static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
    } else {
      return FromSqlite(rc);
    }
    if (!cached) return Deliver(value, kind, data, size);
    found = values_.emplace(cacheKey, std::move(value)).first;
  }
  return Deliver(found->second, kind, data, size);
}

long Store::Deliver(const CachedValue& value, uint32_t* kind, void* data, uint32_t* size) {
  if (value.status != kStoreOk) return value.status;
  if (kind != nullptr) *kind = value.kind;
  const void* blob = value.data.data();
  uint32_t bytes = static_cast<uint32_t>(value.data.size());
  if (size == nullptr) return data == nullptr ? kStoreOk : kStoreInvalidParameter;
  if (data != nullptr) {
    if (bytes > *size) {
      *size = bytes;
      return kStoreMoreData;
    }
    if (bytes > 0) memcpy(data, blob, bytes);
  }
  *size = bytes;
  return kStoreOk;
}

long Store::SetValue(int64_t key, const Text& name, uint32_t kind, const void* data, uint32_t size) {
  sqlite3_stmt* statement = set_value_.get();
  StatementUse use(statement);
  sqlite3_bind_int64(statement, 1, key);
  BindText(statement, 2, name);
  BindText(statement, 3, Fold(name));
  sqlite3_bind_int64(statement, 4, kind);
  sqlite3_bind_blob(statement, 5, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT);
  ForgetCache();
  int rc = StepRetrying(statement);
  return rc == SQLITE_DONE ? kStoreOk : FromSqlite(rc);
}

long Store::ListSubkeys(uint32_t root, const Text& fold, std::vector<StoreText>* names) {
  Statement statement;
  long status = Prepare("SELECT path, fold FROM keys WHERE root = ?1 AND fold <> '' ORDER BY fold", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int(statement.get(), 1, static_cast<int>(root));
  Text prefix = fold.empty() ? Text() : fold + u'\\';
  int rc;
  while ((rc = StepRetrying(statement.get())) == SQLITE_ROW) {
    Text child_fold = ColumnText(statement.get(), 1);
    if (child_fold.compare(0, prefix.size(), prefix) != 0) continue;
    if (child_fold.find(u'\\', prefix.size()) != Text::npos) continue;
    Text path = ColumnText(statement.get(), 0);
    names->push_back(path.substr(prefix.size()));
  }
  return rc == SQLITE_DONE ? kStoreOk : FromSqlite(rc);
}

long Store::ListValues(int64_t key, std::vector<StoreValue>* values) {
  Statement statement;
  long status = Prepare("SELECT name, kind, data FROM vals WHERE key = ?1 ORDER BY fold", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int64(statement.get(), 1, key);
  int rc;
  while ((rc = StepRetrying(statement.get())) == SQLITE_ROW) {
    StoreValue value;
    value.name = ColumnText(statement.get(), 0);
    value.kind = static_cast<uint32_t>(sqlite3_column_int64(statement.get(), 1));
    const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement.get(), 2));
    value.data.assign(blob, blob + sqlite3_column_bytes(statement.get(), 2));
    values->push_back(std::move(value));
  }
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  return KeyExists(key);
}

long Store::DeleteValue(int64_t key, const Text& name) {
  Statement statement;
  long status = Prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int64(statement.get(), 1, key);
  BindText(statement.get(), 2, Fold(name));
  ForgetCache();
  int rc = StepRetrying(statement.get());
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  return sqlite3_changes(db_.get()) == 0 ? kStoreNotFound : kStoreOk;
}

long Store::DeleteTree(uint32_t root, const Text& fold) {
  WriteTransaction transaction(db_.get());
  if (transaction.begun() != SQLITE_OK) return FromSqlite(transaction.begun());
  Statement statement;
  // The key and every key whose path continues it after a '\'.
  long status = Prepare(
      "DELETE FROM keys WHERE root = ?1 AND (fold = ?2 OR substr(fold, 1, length(?2) + 1) = ?2 || '\\')", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int(statement.get(), 1, static_cast<int>(root));
  BindText(statement.get(), 2, fold);
  ForgetCache();
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (sqlite3_changes(db_.get()) == 0) return kStoreNotFound;
  return FromSqlite(transaction.Commit());
}

// ---- Handles -------------------------------------------------------------------------

struct KeyHandle {
  std::shared_ptr<Store> store;
  uint32_t root;
  int64_t id;
  Text path;  // below the root
  uint32_t rights;
};

std::mutex g_mutex;                        // guards everything below and every Store
std::shared_ptr<Store> g_store;            // the store of the current TRQ_REGISTRY
std::unordered_set<KeyHandle*> g_handles;  // handles that StoreOpenKey gave out

std::string DefaultStorePath(bool* is_default) {
  const char* named = getenv("TRQ_REGISTRY");
  *is_default = named == nullptr || *named == '\0';
  if (!*is_default) return named;
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (config != nullptr && *config == '/') {
    dir = config;
  } else {
    const char* home = getenv("HOME");
    dir = std::string(home != nullptr && *home != '\0' ? home : ".") + "/.config";
  }
  return dir + "/trq/registry.db";
}

// Creates the directories above a file, as mkdir -p would.
void MakeParentDirectories(const std::string& file) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    std::string dir = file.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// The store named now by the environment; g_mutex held.
long CurrentStore(std::shared_ptr<Store>* store) {
  // The common case without building the path: the store that TRQ_REGISTRY
  // still names.
  const char* named = getenv("TRQ_REGISTRY");
  if (g_store != nullptr && named != nullptr && *named != '\0' && g_store->path() == named &&
      g_store->owner() == ForkGeneration()) {
    *store = g_store;
    return kStoreOk;
  }
  bool is_default = false;
  std::string path = DefaultStorePath(&is_default);
  if (g_store != nullptr && g_store->path() == path && g_store->owner() == ForkGeneration()) {
    *store = g_store;
    return kStoreOk;
  }
  g_store.reset();
  if (is_default) MakeParentDirectories(path);
  long status = Store::Open(path, &g_store);
  if (status != kStoreOk) {
    g_store.reset();
    return status;
  }
  *store = g_store;
  return kStoreOk;
}

// What a key handle stands for; g_mutex held. A predefined root stands for
// its root key in the current store with full rights; what a handle below
// it may do is what it was opened with (so a handle that asks for read rights
// only, as the library does below HKEY_USERS, cannot write).
long Resolve(HKEY key, KeyHandle* out) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (value >= kFirstRoot && value < kFirstRoot + kRootCount) {
    out->root = static_cast<uint32_t>(value - kFirstRoot);
    out->path.clear();
    out->rights = kRightRead | kWriteRights;
    long status = CurrentStore(&out->store);
    if (status != kStoreOk) return status;
    out->id = out->store->RootId(out->root);
    return kStoreOk;
  }
  auto* handle = reinterpret_cast<KeyHandle*>(key);
  if (g_handles.count(handle) == 0) return kStoreInvalidHandle;
  if (handle->store->owner() != ForkGeneration()) return kStoreInvalidHandle;  // inherited across fork
  *out = *handle;
  return kStoreOk;
}

long RealOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  if (key == nullptr) return kStoreInvalidParameter;
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle base;
  long status = Resolve(root, &base);
  if (status != kStoreOk) return status;
  Text relative;
  if (!NormalizePath(FromTerminated(path), &relative)) return kStoreBadPath;
  std::unique_ptr<KeyHandle> handle(new KeyHandle);
  handle->store = base.store;
  handle->root = base.root;
  handle->path = JoinPath(base.path, relative);
  handle->rights = rights;
  // Write rights need a database file that the process may write.
  if ((rights & kWriteRights) != 0 && base.store->read_only()) return kStoreAccessDenied;
  if (create) {
    if ((base.rights & kRightCreateSubKey) == 0 && !relative.empty()) {
      int64_t existing = 0;
      status = base.store->FindKey(base.root, Fold(handle->path), &existing);
      if (status == kStoreNotFound) return kStoreAccessDenied;
    }
    status = base.store->CreateKey(handle->root, handle->path, &handle->id);
  } else {
    status = base.store->FindKey(handle->root, Fold(handle->path), &handle->id);
  }
  if (status != kStoreOk) return status;
  *key = reinterpret_cast<HKEY>(handle.get());
  g_handles.insert(handle.release());
  return kStoreOk;
}

long RealQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  if ((handle.rights & kRightQueryValue) == 0) return kStoreAccessDenied;
  return handle.store->QueryValue(handle.id, FromTerminated(name), kind, data, size);
}

long RealSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  if ((handle.rights & kRightSetValue) == 0) return kStoreAccessDenied;
  if (data == nullptr && size != 0) return kStoreInvalidParameter;
  return handle.store->SetValue(handle.id, FromTerminated(name), kind, data, size);
}

long RealCloseKey(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (value >= kFirstRoot && value < kFirstRoot + kRootCount) return kStoreOk;  // as Windows does
  std::unique_ptr<KeyHandle> handle;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_handles.find(reinterpret_cast<KeyHandle*>(key));
    if (found == g_handles.end()) return kStoreInvalidHandle;
    handle.reset(*found);
    g_handles.erase(found);
  }
  if (handle->store->owner() != ForkGeneration()) {
    // A connection inherited across fork belongs to the parent: never close
    // it from the child.
    new std::shared_ptr<Store>(std::move(handle->store));
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  handle.reset();  // may close the connection of a store no longer current
  return kStoreOk;
}

}  // namespace

long StoreListSubkeys(HKEY key, std::vector<StoreText>* names) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  if ((status = handle.store->KeyExists(handle.id)) != kStoreOk) return status;
  return handle.store->ListSubkeys(handle.root, Fold(handle.path), names);
}

long StoreListValues(HKEY key, std::vector<StoreValue>* values) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  return handle.store->ListValues(handle.id, values);
}

long StoreDeleteValue(HKEY key, const Char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  if ((handle.rights & kRightSetValue) == 0) return kStoreAccessDenied;
  return handle.store->DeleteValue(handle.id, FromTerminated(name));
}

long StoreDeleteTree(HKEY key, const Char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  KeyHandle handle;
  long status = Resolve(key, &handle);
  if (status != kStoreOk) return status;
  Text relative;
  if (!NormalizePath(FromTerminated(path), &relative)) return kStoreBadPath;
  if (relative.empty()) return kStoreInvalidParameter;
  if ((handle.rights & kWriteRights) == 0) return kStoreAccessDenied;
  return handle.store->DeleteTree(handle.root, Fold(JoinPath(handle.path, relative)));
}

std::string StoreLocation() {
  bool is_default = false;
  return DefaultStorePath(&is_default);
}

}  // namespace os
}  // namespace trq

namespace trq {
namespace os {
namespace {
constexpr RegistryPieces kRealRegistryPieces = {RealOpenKey, RealQueryValue, RealSetValue, RealCloseKey};
RegistryPieces g_registry_pieces = kRealRegistryPieces;
}  // namespace

RegistryPieces& registry_pieces() { return g_registry_pieces; }
const RegistryPieces& real_registry_pieces() { return kRealRegistryPieces; }

}  // namespace os
}  // namespace trq
