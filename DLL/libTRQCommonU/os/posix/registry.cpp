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
// Writers take the write lock up front (BEGIN IMMEDIATE).
//
// A store that another connection holds locked is waited for, but one store
// call waits kStoreBusyWaitMs at most in all, whatever locks it needs on the
// way (SQLite's busy handler and the retries of a step that SQLite gives up
// on at once draw on the same allowance); then the call fails with
// kStoreBusy, and a write that fails so has changed nothing.
//
// Each call works on a connection of its own, taken from a few idle ones
// that the store keeps, and no lock of the process is held while a call
// waits: a busy store stalls the threads that wait for it and no other. The
// process-wide mutex guards the handle table and the current store, the read
// cache and the idle connections have mutexes of their own, and none is held
// across a wait.
//
// Reads are answered from a per-process cache while the database's file
// change counter (header bytes 24..27, which SQLite raises on every commit in
// rollback-journal mode) stays as it was when the cache was filled: one read
// of the header per call instead of a read transaction, and a commit by any
// process empties the cache for the next call. A file not in rollback-journal
// mode (header byte 18 other than 1) is never served from the cache. A write
// leaves the cache alone (its commit raises the counter; a write that fails
// changed nothing), so cached answers go on while a writer waits. The header
// is read through the file of a connection that does nothing else, so that
// every descriptor on the store file is SQLite's: SQLite keeps a descriptor
// open while another connection of the process holds a lock on the file,
// where closing one of its own would drop those locks (POSIX locks belong to
// the process, not to the descriptor).
//
// A new store is set up whole in a file of its own beside the store's path
// and then linked into place (never over a file that is there): so a store
// file is never seen half made, and a file at the path that is empty,
// damaged or someone else's is refused and left as it is. Only a call that
// writes makes a new store (an open that may create its key, a value written
// at a root): a read of a store that is not there fails as a missing key
// does, and leaves no file behind.
//
// A store that opens may still have a damaged page that no read has come
// upon yet, and SQLite writes into such a file without noticing. Before the
// first write through a store, the process runs SQLite's quick check over
// the file (2 ms for a store of 10,000 values) and refuses every write
// with kStoreCorrupt while the check fails, so a damaged file stays as it is.
//
// A connection that a forked child inherited is neither used nor closed by
// the child.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "os/os.h"
#include "os/store_tools.h"

namespace trq {
namespace os {
namespace {

constexpr int kApplicationId = 0x54525152;  // "TRQR"
constexpr int kSchemaVersion = 1;
constexpr long kStoreIoFailed = 1016;  // ERROR_REGISTRY_IO_FAILED
constexpr size_t kMaxComponent = 255;  // Windows' limit for one key name
constexpr uintptr_t kFirstRoot = 0x80000000u;
constexpr uint32_t kRootCount = 4;  // HKEY_CLASSES_ROOT .. HKEY_USERS
constexpr uint32_t kWriteRights = kRightSetValue | kRightCreateSubKey;
constexpr size_t kIdleLinks = 4;  // idle connections a store keeps for the next calls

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
    case SQLITE_DONE: return kStoreOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kStoreBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return kStoreAccessDenied;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA: return kStoreBadDb;
    case SQLITE_CANTOPEN: return kStoreNotFound;
    case SQLITE_CONSTRAINT: return kStoreKeyDeleted;
    default: return kStoreIoFailed;
  }
}

bool IsBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

// One call waits kStoreBusyWaitMs (os.h: 5 s) at most for a busy store. The
// store's own writers hold the write lock for one statement or one key's
// creation: milliseconds, even with slow syncs on a loaded machine, so 5 s
// leaves room for a crowd of processes taking turns. A store still locked
// after that is held by something that will not soon let go (a stopped
// process, a transaction left open in the sqlite3 shell): the caller is then
// better served by the failure (a read gets its default) than by a wait that
// nobody knows the end of, in a thread that may be writing a DEBUG line.
using Clock = std::chrono::steady_clock;

// The end of the wait that the calling thread's store call may still spend on
// a busy store. Every call starts its allowance with StartStoreCall; SQLite
// calls the busy handler on the thread that steps, so the allowance follows
// the call from connection to connection.
thread_local Clock::time_point t_busy_deadline;

void StartStoreCall() { t_busy_deadline = Clock::now() + std::chrono::milliseconds(kStoreBusyWaitMs); }

// Pauses briefly (`attempt` counts the pauses of one wait) before the store
// is tried again; false, without a pause, when the call's allowance is spent.
bool PauseForBusyStore(int attempt) {
  Clock::time_point now = Clock::now();
  if (now >= t_busy_deadline) return false;
  Clock::duration pause = std::chrono::milliseconds(attempt < 10 ? 1 : 10);
  std::this_thread::sleep_for(std::min(pause, t_busy_deadline - now));
  return true;
}

// The busy handler of every connection.
int OnBusy(void* /*unused*/, int attempt) { return PauseForBusyStore(attempt) ? 1 : 0; }

// Steps a statement that runs in a transaction of its own, retrying while the
// store is busy: SQLite reports a lock it will not wait for (one that could
// deadlock) at once.
int StepRetrying(sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  for (int attempt = 0; IsBusy(rc) && PauseForBusyStore(attempt); ++attempt) {
    sqlite3_reset(statement);
    rc = sqlite3_step(statement);
  }
  return rc;
}

int ExecRetrying(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  for (int attempt = 0; IsBusy(rc) && PauseForBusyStore(attempt); ++attempt)
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc;
}

long PrepareRetrying(sqlite3* db, const char* sql, Statement* statement) {
  // Preparing reads the schema, which waits for a busy store like any read
  // and may then still find it busy: retried as steps are.
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  for (int attempt = 0; IsBusy(rc) && PauseForBusyStore(attempt); ++attempt)
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  statement->reset(raw);
  return FromSqlite(rc);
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

constexpr char kFindKeySql[] = "SELECT id FROM keys WHERE root = ?1 AND fold = ?2";
constexpr char kQueryValueSql[] = "SELECT kind, data FROM vals WHERE key = ?1 AND fold = ?2";
constexpr char kSetValueSql[] =
    "INSERT INTO vals(key, name, fold, kind, data) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET kind = excluded.kind, data = excluded.data";

// One connection to a store's file with the statements that most calls use.
// A link serves one call at a time.
struct Link {
  Connection db;
  Statement find_key;
  Statement query_value;
  Statement set_value;
};

// What every connection to a store needs before its first statement.
void SetUpConnection(sqlite3* db) {
  sqlite3_busy_handler(db, OnBusy, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
}

long CheckSchema(sqlite3* db) {
  const char* sql =
      "SELECT (SELECT application_id FROM pragma_application_id),"
      " (SELECT user_version FROM pragma_user_version)";
  Statement statement;
  long status = PrepareRetrying(db, sql, &statement);
  if (status != kStoreOk) return status == kStoreBusy ? status : kStoreBadDb;
  int rc = StepRetrying(statement.get());
  if (rc != SQLITE_ROW) return FromSqlite(rc) == kStoreOk ? kStoreBadDb : FromSqlite(rc);
  bool ours = sqlite3_column_int(statement.get(), 0) == kApplicationId &&
              sqlite3_column_int(statement.get(), 1) == kSchemaVersion;
  return ours ? kStoreOk : kStoreBadDb;
}

// The row of the key `fold` below `root`, with a prepared kFindKeySql.
long FindKeyRow(sqlite3_stmt* find_key, uint32_t root, const Text& fold, int64_t* id) {
  StatementUse use(find_key);
  sqlite3_bind_int(find_key, 1, static_cast<int>(root));
  BindText(find_key, 2, fold);
  int rc = StepRetrying(find_key);
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *id = sqlite3_column_int64(find_key, 0);
  return kStoreOk;
}

long KeyExistsIn(sqlite3* db, int64_t id) {
  Statement statement;
  long status = PrepareRetrying(db, "SELECT 1 FROM keys WHERE id = ?1", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int64(statement.get(), 1, id);
  int rc = StepRetrying(statement.get());
  if (rc == SQLITE_DONE) return kStoreKeyDeleted;
  return rc == SQLITE_ROW ? kStoreOk : FromSqlite(rc);
}

class Store {
 public:
  // Opens the store at `path`. Where there is no file, `create` makes an
  // empty store, and without it the result is kStoreNotFound. A file that is
  // no registry store (an empty file among them) is refused with kStoreBadDb
  // and not touched.
  static long Open(const std::string& path, bool create, std::shared_ptr<Store>* out);

  const std::string& path() const { return path_; }
  // The fork generation of the process that opened the store.
  unsigned owner() const { return owner_; }
  bool read_only() const { return read_only_; }

  // The row of a root key: made with the store and never deleted.
  int64_t RootId(uint32_t root) const { return root_ids_[root]; }
  long FindKey(uint32_t root, const Text& fold, int64_t* id);
  long CreateKey(uint32_t root, const Text& path, int64_t* id);
  long KeyExists(int64_t id);
  long QueryValue(int64_t key, const Text& name, uint32_t* kind, void* data, uint32_t* size);
  long SetValue(int64_t key, const Text& name, uint32_t kind, const void* data, uint32_t size);
  long ListSubkeys(uint32_t root, const Text& fold, std::vector<StoreText>* names);
  long ListValues(int64_t key, std::vector<StoreValue>* values);
  long DeleteValue(int64_t key, const Text& name);
  long DeleteTree(uint32_t root, const Text& fold);

 private:
  class Borrowed;

  struct CachedValue {
    long status;  // kStoreOk or kStoreNotFound
    uint32_t kind;
    std::string data;
  };
  static constexpr size_t kCacheLimit = 4096;  // entries of each map
  static long Deliver(const CachedValue& value, uint32_t* kind, void* data, uint32_t* size);

  // True when cached answers may be used, with the cache's generation in
  // *generation: an answer read from the file after this check may join the
  // cache while the generation is the same. Empties the cache when the file
  // changed since it was filled. cache_mutex_ held.
  bool CacheIsCurrent(uint64_t* generation);
  void ForgetCache() {
    keys_.clear();
    values_.clear();
    cache_valid_ = false;
    ++cache_generation_;
  }
  // The answer for `key` in one of the cache's maps: from the map while the
  // cache is current, else what `read` reads from the file, kept for the
  // next call unless the cache moved on meanwhile. `use` takes the answer
  // (under cache_mutex_ when it comes from the map) and gives the result.
  template <typename Entry, typename Read, typename Use>
  long Answer(std::unordered_map<std::u16string, Entry>* map, const std::u16string& key, Read read, Use use);
  long ReadValue(int64_t key, const Text& fold, CachedValue* value);

  // kStoreOk once the file passed SQLite's quick check through `db`, which
  // runs until it passes once; kStoreCorrupt while it fails. Every write
  // asks first.
  long CheckWholeBeforeWrite(sqlite3* db);

  // An idle link, or a new one; ReturnLink keeps it for the next call.
  long TakeLink(std::unique_ptr<Link>* link);
  void ReturnLink(std::unique_ptr<Link> link);
  long OpenLink(std::unique_ptr<Link>* link) const;

  std::string path_;
  unsigned owner_ = 0;
  bool read_only_ = false;
  dev_t device_ = 0;  // the file this store checked
  ino_t inode_ = 0;
  int64_t root_ids_[kRootCount] = {0, 0, 0, 0};
  std::atomic<bool> found_whole_{false};  // the quick check passed
  // The connection that checked the file; it runs nothing after that, and
  // its file serves the reads of the change counter.
  Connection header_db_;
  sqlite3_file* header_file_ = nullptr;

  std::mutex cache_mutex_;  // guards the cache
  bool cache_valid_ = false;
  uint32_t cached_counter_ = 0;
  uint64_t cache_generation_ = 0;
  std::unordered_map<std::u16string, int64_t> keys_;        // root + fold -> id, or -1 when missing
  std::unordered_map<std::u16string, CachedValue> values_;  // key id + fold -> value

  std::mutex links_mutex_;                         // guards idle_links_
  std::vector<std::unique_ptr<Link>> idle_links_;  // capacity kIdleLinks, reserved at the open
};

// A link of the store for the length of one call.
class Store::Borrowed {
 public:
  explicit Borrowed(Store* store) : store_(store) { status_ = store->TakeLink(&link_); }
  ~Borrowed() {
    if (link_ != nullptr) store_->ReturnLink(std::move(link_));
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  // kStoreOk when there is a link to use.
  long status() const { return status_; }
  Link* operator->() const { return link_.get(); }
  sqlite3* db() const { return link_->db.get(); }

 private:
  Store* store_;
  std::unique_ptr<Link> link_;
  long status_;
};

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

long Store::Open(const std::string& path, bool create, std::shared_ptr<Store>* out) {
  std::shared_ptr<Store> store(new Store);
  store->path_ = path;
  store->owner_ = ForkGeneration();
  store->idle_links_.reserve(kIdleLinks);  // so that returning a link never allocates
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE: SQLite would leave an empty file behind,
  // which no process could tell from a damaged store.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_CANTOPEN) {
    sqlite3_close_v2(raw);
    raw = nullptr;
    // A file there by now was made by a process that got there first.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      if (!create) return kStoreNotFound;
      if (long created = CreateStore(path); created != kStoreOk) return created;
    }
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  // When its read-write open fails, SQLite tries a read-only one: a store
  // that another process links into place between the two would stay
  // read-only here, every write refused. Opened again, now that it is there.
  if (rc == SQLITE_OK && sqlite3_db_readonly(raw, "main") == 1 && access(path.c_str(), W_OK) == 0) {
    sqlite3_close_v2(raw);
    raw = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  store->header_db_.reset(raw);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return kStoreIoFailed;
  store->device_ = info.st_dev;
  store->inode_ = info.st_ino;
  SetUpConnection(raw);
  // Several threads read the header through this connection's file (one at a
  // time): never from a memory map that the connection might set up.
  sqlite3_exec(raw, "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  long status = CheckSchema(raw);
  if (status != kStoreOk) return status;
  {
    Statement find_key;
    if ((status = PrepareRetrying(raw, kFindKeySql, &find_key)) != kStoreOk)
      return status == kStoreBusy ? status : kStoreBadDb;
    for (uint32_t root = 0; root < kRootCount; ++root) {
      status = FindKeyRow(find_key.get(), root, Text(), &store->root_ids_[root]);
      if (status != kStoreOk) return status == kStoreBusy ? status : kStoreBadDb;
    }
  }
  store->read_only_ = sqlite3_db_readonly(raw, "main") == 1;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
      file->pMethods != nullptr)
    store->header_file_ = file;
  // The first link, made now so that a file whose tables do not take the
  // store's statements is refused here.
  std::unique_ptr<Link> link;
  if ((status = store->OpenLink(&link)) != kStoreOk) return status;
  store->ReturnLink(std::move(link));
  *out = std::move(store);
  return kStoreOk;
}

long Store::OpenLink(std::unique_ptr<Link>* out) const {
  std::unique_ptr<Link> link(new Link);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  link->db.reset(raw);
  if (rc != SQLITE_OK) return FromSqlite(rc);
  // The path must still name the file that this store checked (and whose
  // change counter its cache follows).
  struct stat info;
  if (stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) return kStoreIoFailed;
  SetUpConnection(raw);
  long status;
  if ((status = PrepareRetrying(raw, kFindKeySql, &link->find_key)) != kStoreOk ||
      (status = PrepareRetrying(raw, kQueryValueSql, &link->query_value)) != kStoreOk ||
      (status = PrepareRetrying(raw, kSetValueSql, &link->set_value)) != kStoreOk) {
    return status == kStoreBusy ? status : kStoreBadDb;
  }
  *out = std::move(link);
  return kStoreOk;
}

long Store::TakeLink(std::unique_ptr<Link>* link) {
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    if (!idle_links_.empty()) {
      *link = std::move(idle_links_.back());
      idle_links_.pop_back();
      return kStoreOk;
    }
  }
  return OpenLink(link);
}

void Store::ReturnLink(std::unique_ptr<Link> link) {
  // A link still inside a transaction is closed, which rolls it back.
  if (sqlite3_get_autocommit(link->db.get()) == 0) return;
  std::lock_guard<std::mutex> lock(links_mutex_);
  if (idle_links_.size() < kIdleLinks) idle_links_.push_back(std::move(link));
}

long Store::CheckWholeBeforeWrite(sqlite3* db) {
  if (found_whole_.load(std::memory_order_acquire)) return kStoreOk;
  // One row, "ok", for a whole file; otherwise the first problem found.
  Statement check;
  long status = PrepareRetrying(db, "PRAGMA quick_check(1)", &check);
  if (status != kStoreOk) return status == kStoreBusy ? status : kStoreCorrupt;
  int rc = StepRetrying(check.get());
  if (IsBusy(rc)) return kStoreBusy;
  const unsigned char* verdict = rc == SQLITE_ROW ? sqlite3_column_text(check.get(), 0) : nullptr;
  if (verdict == nullptr || strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) return kStoreCorrupt;
  found_whole_.store(true, std::memory_order_release);
  return kStoreOk;
}

bool Store::CacheIsCurrent(uint64_t* generation) {
  unsigned char header[10];
  if (header_file_ == nullptr || header_file_->pMethods->xRead(header_file_, header, sizeof header, 18) != SQLITE_OK) {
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
  *generation = cache_generation_;
  return true;
}

std::u16string CacheKey(int64_t number, const Text& fold) {
  std::u16string key(4, u'\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char16_t>((static_cast<uint64_t>(number) >> (16 * i)) & 0xFFFF);
  return key + fold;
}

template <typename Entry, typename Read, typename Use>
long Store::Answer(std::unordered_map<std::u16string, Entry>* map, const std::u16string& key, Read read, Use use) {
  uint64_t generation = 0;
  bool cached;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cached = CacheIsCurrent(&generation);
    auto found = cached ? map->find(key) : map->end();
    if (found != map->end()) return use(found->second);
  }
  Entry entry;
  long status = read(&entry);
  if (status != kStoreOk) return status;
  status = use(entry);
  if (cached) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (cache_generation_ == generation) map->emplace(key, std::move(entry));
  }
  return status;
}

long Store::FindKey(uint32_t root, const Text& fold, int64_t* id) {
  auto read = [&](int64_t* row) -> long {
    Borrowed link(this);
    if (link.status() != kStoreOk) return link.status();
    long status = FindKeyRow(link->find_key.get(), root, fold, row);
    if (status == kStoreNotFound) *row = -1;  // kept: a missing key is an answer too
    return status == kStoreNotFound ? kStoreOk : status;
  };
  auto use = [&](int64_t row) -> long {
    if (row < 0) return kStoreNotFound;
    *id = row;
    return kStoreOk;
  };
  return Answer(&keys_, CacheKey(root, fold), read, use);
}

long Store::CreateKey(uint32_t root, const Text& path, int64_t* id) {
  Text fold = Fold(path);
  long status = FindKey(root, fold, id);
  if (status != kStoreNotFound) return status;
  if (read_only()) return kStoreAccessDenied;

  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  if ((status = CheckWholeBeforeWrite(link.db())) != kStoreOk) return status;
  WriteTransaction transaction(link.db());
  if (transaction.begun() != SQLITE_OK) return FromSqlite(transaction.begun());
  Statement insert;
  if ((status = PrepareRetrying(link.db(), "INSERT OR IGNORE INTO keys(root, path, fold) VALUES (?1, ?2, ?3)",
                                &insert)) != kStoreOk)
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
  if ((status = FindKeyRow(link->find_key.get(), root, fold, id)) != kStoreOk) return status;
  return FromSqlite(transaction.Commit());
}

long Store::KeyExists(int64_t id) {
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  return KeyExistsIn(link.db(), id);
}

long Store::QueryValue(int64_t key, const Text& name, uint32_t* kind, void* data, uint32_t* size) {
  Text fold = Fold(name);
  auto read = [&](CachedValue* value) { return ReadValue(key, fold, value); };
  auto use = [&](const CachedValue& value) { return Deliver(value, kind, data, size); };
  return Answer(&values_, CacheKey(key, fold), read, use);
}

// The value from the file: kStoreOk with the value, or with its status
// kStoreNotFound where the key has no such value.
long Store::ReadValue(int64_t key, const Text& fold, CachedValue* value) {
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  sqlite3_stmt* statement = link->query_value.get();
  StatementUse use(statement);
  sqlite3_bind_int64(statement, 1, key);
  BindText(statement, 2, fold);
  int rc = StepRetrying(statement);
  if (rc == SQLITE_DONE) {
    long exists = KeyExistsIn(link.db(), key);
    if (exists != kStoreOk) return exists;
    value->status = kStoreNotFound;
    value->kind = kKindNone;
    return kStoreOk;
  }
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  value->status = kStoreOk;
  value->kind = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
  const char* blob = static_cast<const char*>(sqlite3_column_blob(statement, 1));
  value->data.assign(blob == nullptr ? "" : blob, static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
  return kStoreOk;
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
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  if (long whole = CheckWholeBeforeWrite(link.db()); whole != kStoreOk) return whole;
  sqlite3_stmt* statement = link->set_value.get();
  StatementUse use(statement);
  sqlite3_bind_int64(statement, 1, key);
  BindText(statement, 2, name);
  BindText(statement, 3, Fold(name));
  sqlite3_bind_int64(statement, 4, kind);
  sqlite3_bind_blob(statement, 5, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT);
  int rc = StepRetrying(statement);
  return rc == SQLITE_DONE ? kStoreOk : FromSqlite(rc);
}

long Store::ListSubkeys(uint32_t root, const Text& fold, std::vector<StoreText>* names) {
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  Statement statement;
  long status = PrepareRetrying(link.db(), "SELECT path, fold FROM keys WHERE root = ?1 AND fold <> '' ORDER BY fold",
                                &statement);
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
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  Statement statement;
  long status =
      PrepareRetrying(link.db(), "SELECT name, kind, data FROM vals WHERE key = ?1 ORDER BY fold", &statement);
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
  return KeyExistsIn(link.db(), key);
}

long Store::DeleteValue(int64_t key, const Text& name) {
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  if (long whole = CheckWholeBeforeWrite(link.db()); whole != kStoreOk) return whole;
  Statement statement;
  long status = PrepareRetrying(link.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2", &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int64(statement.get(), 1, key);
  BindText(statement.get(), 2, Fold(name));
  int rc = StepRetrying(statement.get());
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  return sqlite3_changes(link.db()) == 0 ? kStoreNotFound : kStoreOk;
}

long Store::DeleteTree(uint32_t root, const Text& fold) {
  Borrowed link(this);
  if (link.status() != kStoreOk) return link.status();
  if (long whole = CheckWholeBeforeWrite(link.db()); whole != kStoreOk) return whole;
  WriteTransaction transaction(link.db());
  if (transaction.begun() != SQLITE_OK) return FromSqlite(transaction.begun());
  Statement statement;
  // The key and every key whose path continues it after a '\'.
  long status = PrepareRetrying(
      link.db(), "DELETE FROM keys WHERE root = ?1 AND (fold = ?2 OR substr(fold, 1, length(?2) + 1) = ?2 || '\\')",
      &statement);
  if (status != kStoreOk) return status;
  sqlite3_bind_int(statement.get(), 1, static_cast<int>(root));
  BindText(statement.get(), 2, fold);
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  if (sqlite3_changes(link.db()) == 0) return kStoreNotFound;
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

// Guards the two below; held only to read or change them, never while a
// store is opened or waited for.
std::mutex g_mutex;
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

// True when `store` is this process's store of the file at `path`.
bool IsStoreOf(const std::shared_ptr<Store>& store, const char* path) {
  return store != nullptr && store->path() == path && store->owner() == ForkGeneration();
}

// Drops a reference to a store. A store that a forked child inherited is
// never closed by the child: its connections are the parent's, which may be
// in the middle of a transaction on them.
void LetGo(std::shared_ptr<Store> store) {
  if (store != nullptr && store->owner() != ForkGeneration()) new std::shared_ptr<Store>(std::move(store));
}

// The store named now by the environment; `create` makes it where there is
// no file (for a call that writes), else a missing store is kStoreNotFound.
long CurrentStore(bool create, std::shared_ptr<Store>* store) {
  bool is_default = false;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The common case without building the path: the store that
    // TRQ_REGISTRY still names.
    const char* named = getenv("TRQ_REGISTRY");
    if (named != nullptr && *named != '\0' && IsStoreOf(g_store, named)) {
      *store = g_store;
      return kStoreOk;
    }
    path = DefaultStorePath(&is_default);
    if (IsStoreOf(g_store, path.c_str())) {
      *store = g_store;
      return kStoreOk;
    }
  }
  // Opening reads the file and may wait for it: without the lock, so that
  // calls on handles already open go on meanwhile. Threads that find no
  // store at once each open one; the first to be done is kept.
  if (is_default && create) MakeParentDirectories(path);
  std::shared_ptr<Store> opened;
  long status = Store::Open(path, create, &opened);
  std::shared_ptr<Store> previous;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!IsStoreOf(g_store, path.c_str())) {
      if (status != kStoreOk) return status;
      previous = std::move(g_store);
      g_store = std::move(opened);
    }
    *store = g_store;
  }
  LetGo(std::move(previous));
  return kStoreOk;
}

// What a key handle stands for. A predefined root stands for its root key in
// the current store with full rights; what a handle below it may do is what
// it was opened with (so a handle that asks for read rights only, as the
// library does below HKEY_USERS, cannot write). `create`: a root may make the
// store where there is none.
long Resolve(HKEY key, bool create, KeyHandle* out) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (value >= kFirstRoot && value < kFirstRoot + kRootCount) {
    out->root = static_cast<uint32_t>(value - kFirstRoot);
    out->path.clear();
    out->rights = kRightRead | kWriteRights;
    long status = CurrentStore(create, &out->store);
    if (status != kStoreOk) return status;
    out->id = out->store->RootId(out->root);
    return kStoreOk;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* handle = reinterpret_cast<KeyHandle*>(key);
  if (g_handles.count(handle) == 0) return kStoreInvalidHandle;
  if (handle->store->owner() != ForkGeneration()) return kStoreInvalidHandle;  // inherited across fork
  *out = *handle;
  return kStoreOk;
}

long RealOpenKey(HKEY root, const Char* path, uint32_t rights, bool create, HKEY* key) {
  if (key == nullptr) return kStoreInvalidParameter;
  StartStoreCall();
  KeyHandle base;
  long status = Resolve(root, create, &base);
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
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handles.insert(handle.get());
  *key = reinterpret_cast<HKEY>(handle.release());
  return kStoreOk;
}

long RealQueryValue(HKEY key, const Char* name, uint32_t* kind, void* data, uint32_t* size) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, false, &handle);
  if (status != kStoreOk) return status;
  if ((handle.rights & kRightQueryValue) == 0) return kStoreAccessDenied;
  return handle.store->QueryValue(handle.id, FromTerminated(name), kind, data, size);
}

long RealSetValue(HKEY key, const Char* name, uint32_t kind, const void* data, uint32_t size) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, true, &handle);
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
  LetGo(std::move(handle->store));  // may close the connections of a store no longer current
  return kStoreOk;
}

}  // namespace

long StoreListSubkeys(HKEY key, std::vector<StoreText>* names) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, false, &handle);
  if (status != kStoreOk) return status;
  if ((status = handle.store->KeyExists(handle.id)) != kStoreOk) return status;
  return handle.store->ListSubkeys(handle.root, Fold(handle.path), names);
}

long StoreListValues(HKEY key, std::vector<StoreValue>* values) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, false, &handle);
  if (status != kStoreOk) return status;
  return handle.store->ListValues(handle.id, values);
}

long StoreDeleteValue(HKEY key, const Char* name) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, false, &handle);
  if (status != kStoreOk) return status;
  if ((handle.rights & kRightSetValue) == 0) return kStoreAccessDenied;
  return handle.store->DeleteValue(handle.id, FromTerminated(name));
}

long StoreDeleteTree(HKEY key, const Char* path) {
  StartStoreCall();
  KeyHandle handle;
  long status = Resolve(key, false, &handle);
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

bool StoreExists() {
  // Anything but a missing file (a directory that may not be searched, a
  // file that is no store) is a store there to report on.
  return access(StoreLocation().c_str(), F_OK) == 0 || errno != ENOENT;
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
