#include "log_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "diag.h"
#include "log_dir.h"
#include "log_file_name.h"
#include "log_name.h"
#include "os/clock.h"
#include "os/files.h"

namespace trqlogd {
namespace {

// While a log writes to the fallback directory, its own directory is tried
// again at this interval (and whenever a new file starts).
constexpr time_t kRetryInterval = 60;
// When neither the log's directory nor the fallback can be used, its lines
// are dropped (and counted) for this long before the next attempt.
constexpr time_t kFailedPause = 5;

// A replace of a log file that another process refuses while it holds the
// file (on Windows, a reader that has it mapped) is tried again at this
// interval, for at most this long; then the file stays as it was and the
// refusal is reported. It runs on the rewriter, without the lock every line
// takes, while the log holds its lines back.
constexpr std::chrono::milliseconds kInUseRetryInterval(100);
constexpr std::chrono::seconds kInUseRetryBound(5);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsInLineEnd(os::Handle dir, const std::string& name, uint64_t size) {
  if (size == 0) return true;
  if (size < 2) return false;
  os::FileHandle file(os::OpenFile(dir, name, os::OpenMode::kRead));
  char tail[2];
  return file.valid() && os::ReadAt(file.get(), tail, 2, size - 2) == 2 && tail[0] == '\r' && tail[1] == '\n';
}

bool EqualIgnoringAsciiCase(const char* a, const char* b, size_t length) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < length; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when `name` matches the reader's pattern <log>*.log, whose letters
// compare without case as Windows' file find does (SameNameIgnoringCase).
bool MatchesLogPattern(const std::string& name, const std::string& log) {
  static const char kExtension[] = ".log";
  const size_t extension = sizeof kExtension - 1;
  return name.size() >= log.size() + extension && SameNameIgnoringCase(name.data(), log.data(), log.size()) &&
         EqualIgnoringAsciiCase(name.data() + name.size() - extension, kExtension, extension);
}

}  // namespace

struct LogFiles::Log {
  std::string name;       // as it came, ANSI bytes
  std::string path_name;  // UTF-8, for paths
  std::string dir;        // the directory in use
  bool fallback = false;
  time_t retry_at = 0;
  os::Handle handle = os::kNoHandle;  // of the current file
  std::string file;                   // name of the current file
  int32_t generation = 0;
  uint32_t date = 0;
  uint64_t size = 0;        // bytes in the current file
  bool reuse = true;        // the next open may continue the newest file of today
  time_t failed_until = 0;  // no directory could be used: lines are dropped until then
  bool unsynced = false;
  std::string pending;  // whole stored lines not yet written
  uint64_t pending_lines = 0;
  bool parked = false;  // its file was closed for the bound: the next line goes on in it
  // Its file is being rewritten: the lines and requests that come meanwhile
  // wait here, in order.
  bool rewriting = false;
  struct Held {
    enum Request { kLine, kDelete, kReplace } request;
    std::string text, replacement;
  };
  std::deque<Held> held;
  bool in_open = false;  // in LogFiles::open_, at `place`
  std::list<Log*>::iterator place;
  time_t touched = 0;  // when it was last written (Touch)
};

void AppendStoredLine(const char* text, size_t length, std::string* out) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) {
      out->append(p, static_cast<size_t>(end - p));
      break;
    }
    out->append(p, static_cast<size_t>(lf - p));
    if (lf > text && lf[-1] == '\r') {
      out->push_back('\n');
    } else {
      out->append("\r\n", 2);
    }
    p = lf + 1;
    // The reader takes every line that begins with a digit for a record of
    // its own: a line that continues this text gets a space in front of such
    // a digit, so that no text can forge a record (say, a time stamp after a
    // line feed).
    if (p < end && IsDigit(*p)) out->push_back(' ');
  }
  if (length == 0 || text[length - 1] != '\n') out->append("\r\n", 2);
}

std::string LogFileName(const std::string& log, int32_t generation, uint32_t date) {
  char tail[trq::kLogFileNameTailCapacity];
  size_t length = trq::FormatLogFileNameTail(generation, date, tail, sizeof tail);
  return log + std::string(tail, length);
}

std::vector<LogFileEntry> ListLogFiles(const std::string& dir, const std::string& log) {
  os::FileHandle d(os::OpenDirectory(dir));
  return d.valid() ? ListLogFiles(d.get(), log) : std::vector<LogFileEntry>();
}

std::vector<LogFileEntry> ListLogFiles(os::Handle dir, const std::string& log) {
  std::vector<LogFileEntry> files;
  std::vector<os::DirEntry> entries;
  // Only the names the reader reads are looked at further.
  auto wanted = [&log](const std::string& name) {
    if (!MatchesLogPattern(name, log)) return false;
    trq::LogFileName read = trq::ReadLogFileNameTail(name.data() + log.size(), name.size() - log.size());
    return read.taken && read.generation >= 0;
  };
  if (!os::ListDirectory(dir, wanted, &entries)) return files;
  for (os::DirEntry& e : entries) {
    trq::LogFileName read = trq::ReadLogFileNameTail(e.name.data() + log.size(), e.name.size() - log.size());
    LogFileEntry f;
    f.link = e.link;
    f.generation = read.generation;
    f.date = read.date;
    f.time = read.time;
    f.size = e.size;
    f.formatted = e.name == LogFileName(log, read.generation, static_cast<uint32_t>(read.date));
    f.name = std::move(e.name);
    files.push_back(std::move(f));
  }
  std::stable_sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    return trq::CompareLogFiles(a.generation, a.time, b.generation, b.time) < 0;
  });
  return files;
}

LogFiles::LogFiles(const Settings& settings, Stats& stats, DirResolver resolver)
    : settings_(settings), stats_(stats), resolver_(std::move(resolver)) {
  SetTime(time(nullptr));
}

LogFiles::~LogFiles() {
  StopRewriter();
  WriteAll();
  SyncAll();
  ReleaseFlushed();
  for (auto& entry : logs_) {
    Close(*entry.second);
    delete entry.second;
  }
}

void LogFiles::SetTime(time_t now) {
  now_ = now + static_cast<time_t>(settings_.clock_offset);
  if (now_ == dated_) return;
  dated_ = now_;
  struct tm local = {};
  os::LocalTime(now_, &local);
  today_ = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

LogFiles::Log& LogFiles::Find(const std::string& name) {
  // Keyed as the file system compares names (LogKey): on Windows "case" and
  // "CASE" share one directory, so they are one log, named by the spelling
  // seen first.
  std::string key = LogKey(name);
  auto it = logs_.find(key);
  if (it != logs_.end()) return *it->second;
  Log* log = new Log;
  log->name = name;
  log->path_name = LogNameForPath(name);
  logs_.emplace(std::move(key), log);
  return *log;
}

os::Handle LogFiles::UseDirectory(Log& log, bool fallback) {
  std::string dir, why;
  os::Handle handle = os::kNoHandle;
  if (fallback) {
    dir = settings_.fallback_dir + "/" + log.path_name;
    if ((handle = OpenLogDirectory(dir, &why)) == os::kNoHandle) {
      Error("log %s: the fallback directory cannot be used either: %s", log.name.c_str(), why.c_str());
      return os::kNoHandle;
    }
  } else {
    if (!resolver_(log.name, &dir, &why)) {
      Warning("log %s: its directory cannot be resolved (%s); writing to %s/%s", log.name.c_str(), why.c_str(),
              settings_.fallback_dir.c_str(), log.path_name.c_str());
      return os::kNoHandle;
    }
    if ((handle = OpenLogDirectory(dir, &why)) == os::kNoHandle) {
      Warning("log %s: directory %s cannot be used (%s); writing to %s/%s", log.name.c_str(), dir.c_str(), why.c_str(),
              settings_.fallback_dir.c_str(), log.path_name.c_str());
      return os::kNoHandle;
    }
  }
  if (log.fallback && !fallback) Info("log %s: writing to its directory %s again", log.name.c_str(), dir.c_str());
  log.dir = dir;
  if (observer_ != nullptr) observer_->NoteLog(log.path_name, dir);
  log.fallback = fallback;
  log.retry_at = fallback ? now_ + kRetryInterval : 0;
  return handle;
}

void LogFiles::RefuseLink(const Log& log, const std::string& dir, const std::string& file, const char* request) {
  ++stats_.links_refused;
  if (request != nullptr) {
    Error("log %s: %s request refused: %s/%s is a symbolic link", log.name.c_str(), request, dir.c_str(), file.c_str());
  } else if (log.fallback) {
    Error("log %s: %s/%s is a symbolic link; it is not followed", log.name.c_str(), dir.c_str(), file.c_str());
  } else {
    Warning("log %s: %s/%s is a symbolic link; it is not followed, writing to %s/%s", log.name.c_str(), dir.c_str(),
            file.c_str(), settings_.fallback_dir.c_str(), log.path_name.c_str());
  }
}

bool LogFiles::CurrentFileIsLink(const Log& log) const { return os::IsLink(log.dir, log.file); }

bool LogFiles::OpenIn(Log& log, bool fallback) {
  os::FileHandle dir(UseDirectory(log, fallback));
  if (!dir.valid()) return false;
  std::vector<LogFileEntry> files = ListLogFiles(dir.get(), log.path_name);
  // After a restart the newest file of today goes on, unless it is full or
  // its last line was left unfinished, or its name is not one this service
  // gives; then a new generation starts, one that the reader reads after
  // every file there.
  if (log.reuse && !files.empty()) {
    const LogFileEntry& newest = files.back();
    if (newest.formatted && static_cast<uint32_t>(newest.date) == today_ &&
        (newest.link ||
         (newest.size < settings_.max_file_size && EndsInLineEnd(dir.get(), newest.name, newest.size)))) {
      os::Handle file = newest.link ? os::kNoHandle : os::OpenFile(dir.get(), newest.name, os::OpenMode::kAppend);
      if (file != os::kNoHandle) {
        log.handle = file;
        log.file = newest.name;
        log.generation = newest.generation;
        log.date = today_;
        log.size = newest.size;
        return true;
      }
      // A link in its place (planted, or put there since it was listed) is
      // never written through.
      if (newest.link || errno == ELOOP) {
        RefuseLink(log, log.dir, newest.name);
        return false;
      }
    }
  }
  // The first file is generation 1; a new one follows the newest there.
  bool first = files.empty();
  int32_t generation = first ? 0 : files.back().generation;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (first) {
      generation = 1;
      first = false;
    } else if (!trq::GenerationAfter(generation, &generation)) {
      Error("log %s: no generation comes after %d in %s", log.name.c_str(), static_cast<int>(generation),
            log.dir.c_str());
      return false;
    }
    std::string name = LogFileName(log.path_name, generation, today_);
    std::string path = log.dir + "/" + name;
    os::Handle file = os::OpenFile(dir.get(), name, os::OpenMode::kCreateNew);
    if (file != os::kNoHandle) {
      log.handle = file;
      log.file = name;
      log.generation = generation;
      log.date = today_;
      log.size = 0;
      ApplyRetention(log, dir.get());
      return true;
    }
    if (errno != EEXIST) {
      if (fallback) {
        Error("log %s: cannot create %s: %s", log.name.c_str(), path.c_str(), strerror(errno));
      } else {
        Warning("log %s: cannot create %s (%s); writing to %s/%s", log.name.c_str(), path.c_str(), strerror(errno),
                settings_.fallback_dir.c_str(), log.path_name.c_str());
      }
      return false;
    }
  }
  return false;
}

void LogFiles::Touch(Log& log) {
  if (log.in_open) {
    open_.splice(open_.end(), open_, log.place);
  } else {
    log.place = open_.insert(open_.end(), &log);
    log.in_open = true;
  }
  log.touched = now_;
  stats_.open_files = open_.size();
}

void LogFiles::MakeRoom() {
  if (settings_.max_open_files == 0) return;
  while (!open_.empty() && open_.size() >= settings_.max_open_files) {
    Log& oldest = *open_.front();
    if (oldest.handle != os::kNoHandle) {
      Park(oldest);
      ++stats_.files_closed_for_bound;
    } else {
      Close(oldest);  // its file could not be opened again after a rewrite
    }
  }
}

void LogFiles::Park(Log& log) {
  Write(log);
  Close(log);
  log.parked = true;
}

time_t LogFiles::CloseIdle() {
  const time_t idle = static_cast<time_t>(settings_.close_idle_s);
  if (idle == 0) return 0;
  // Least recently written first: the first log that is not idle ends the
  // search. A log whose file is being rewritten keeps it; its rewrite hands
  // the log its file back.
  for (auto it = open_.begin(); it != open_.end();) {
    Log& log = **it++;
    // More than `idle` whole seconds of the clock: a line late in a second
    // is never taken for idle early.
    // A clock set back since is not waited for longer than that.
    if (now_ < log.touched || now_ - log.touched <= idle) return std::min(log.touched + idle + 1 - now_, idle + 1);
    if (log.rewriting) continue;
    if (log.handle != os::kNoHandle) {
      // The periodic flush has as a rule flushed an idle file already: its
      // close then waits for no disk.
      Park(log);
      ++stats_.files_closed_idle;
    } else {
      Close(log);
    }
  }
  return idle;
}

bool LogFiles::Resume(Log& log) {
  // The same file goes on unless a new one is due: another day, or a retry
  // of the log's own directory.
  if (!log.parked || log.date != today_ || (log.fallback && now_ >= log.retry_at)) return false;
  MakeRoom();
  // Relative to its directory and never through a link, as every open is.
  os::FileHandle dir(os::OpenDirectory(log.dir));
  os::FileHandle file(dir.valid() ? os::OpenFile(dir.get(), log.file, os::OpenMode::kAppend) : os::kNoHandle);
  uint64_t size = 0;
  bool regular = false;
  if (!file.valid() || !os::GetSize(file.get(), &size, &regular) || !regular) return false;
  // A rewrite while it was closed may have changed its size.
  log.handle = file.Release();
  log.size = size;
  log.parked = false;
  Touch(log);
  return true;
}

bool LogFiles::Open(Log& log) {
  if (Resume(log)) return true;
  Close(log);
  log.parked = false;
  MakeRoom();
  bool ok = OpenIn(log, false) || OpenIn(log, true);
  if (ok) Touch(log);
  log.reuse = false;
  log.failed_until = ok ? 0 : now_ + kFailedPause;
  if (!ok) Error("log %s: lines are dropped for %d seconds", log.name.c_str(), static_cast<int>(kFailedPause));
  return ok;
}

void LogFiles::Close(Log& log) {
  if (log.in_open) {
    open_.erase(log.place);
    log.in_open = false;
    stats_.open_files = open_.size();
  }
  if (log.handle == os::kNoHandle) return;
  if (log.unsynced) os::SyncData(log.handle);
  log.unsynced = false;
  CloseHandle(log.handle);
  log.handle = os::kNoHandle;
}

void LogFiles::CloseHandle(os::Handle handle, os::FileHandle* later) {
  if (handle == flushing_) {
    flushing_closed_ = true;  // the flush has it now and closes it after
  } else if (later != nullptr) {
    later->Reset(handle);
  } else {
    os::Close(handle);
  }
}

void LogFiles::Rotate(Log& log) {
  Write(log);
  Close(log);
}

void LogFiles::ApplyRetention(Log& log, os::Handle dir) {
  if (settings_.keep_files == 0) return;
  std::vector<LogFileEntry> files = ListLogFiles(dir, log.path_name);
  size_t excess = files.size() > settings_.keep_files ? files.size() - settings_.keep_files : 0;
  for (size_t i = 0; i < excess; ++i) {
    if (files[i].name == log.file) continue;
    if (observer_ != nullptr &&
        !observer_->MayRemove(log.path_name, log.dir, files[i].name, files[i].generation, files[i].time)) {
      continue;
    }
    if (!os::RemoveFile(dir, files[i].name)) {
      Warning("cannot remove old log file %s/%s: %s", log.dir.c_str(), files[i].name.c_str(), strerror(errno));
    }
  }
}

void LogFiles::PutLine(const std::string& name, const char* text, size_t length) {
  Log& log = Find(name);
  if (log.rewriting) {
    log.held.push_back({Log::Held::kLine, std::string(text, length), std::string()});
    return;
  }
  if (log.handle == os::kNoHandle && now_ < log.failed_until) {
    // Neither directory could be used a moment ago; trying again for every
    // line would flood the diagnostics.
    stats_.Dropped(Drop::kWriteFailed);
    return;
  }
  bool open = log.handle != os::kNoHandle;
  if (!open || log.date != today_ || (log.fallback && now_ >= log.retry_at)) {
    // A retry of the log's own directory on the same day may go on with
    // that directory's newest file.
    if ((open || log.parked) && log.date == today_) log.reuse = true;
    if (open) Rotate(log);
    if (!Open(log)) {
      stats_.Dropped(Drop::kWriteFailed);
      return;
    }
  }
  size_t before = log.pending.size();
  AppendStoredLine(text, length, &log.pending);
  size_t line = log.pending.size() - before;
  ++stats_.lines;
  stats_.bytes += line;
  // A file that this line would take past the size limit is closed first;
  // the line starts the next file (a line longer than the limit still goes
  // whole into one).
  if (log.size + before > 0 && log.size + log.pending.size() > settings_.max_file_size) {
    std::string tail = log.pending.substr(before);
    log.pending.resize(before);
    Rotate(log);
    log.pending = std::move(tail);
    log.pending_lines = 0;
    if (!Open(log)) {
      stats_.Dropped(Drop::kWriteFailed);
      log.pending.clear();
      return;
    }
  }
  ++log.pending_lines;
  Touch(log);
  if (log.pending.size() >= kWriteBatch) Write(log);
}

bool LogFiles::WriteOut(Log& log) {
  if (os::WriteAll(log.handle, log.pending.data(), log.pending.size())) {
    log.size += log.pending.size();
    return true;
  }
  // Take a part written back, so the file holds whole lines only.
  int saved = errno;
  if (!os::Truncate(log.handle, log.size)) {
    Error("log %s: cannot cut %s/%s back to its last whole line: %s", log.name.c_str(), log.dir.c_str(),
          log.file.c_str(), strerror(errno));
  }
  errno = saved;
  return false;
}

void LogFiles::Write(Log& log) {
  if (log.pending.empty()) return;
  if (log.handle == os::kNoHandle && !Open(log)) {
    stats_.Dropped(Drop::kWriteFailed, log.pending_lines);
    log.pending.clear();
    log.pending_lines = 0;
    return;
  }
  bool ok;
  if (CurrentFileIsLink(log)) {
    // The file was replaced by a link under the open descriptor: lines
    // written on would reach no reader, and a reopen would follow it.
    RefuseLink(log, log.dir, log.file);
    Close(log);
    ok = OpenIn(log, true) && WriteOut(log);
  } else if (!(ok = WriteOut(log)) && !log.fallback) {
    Warning("log %s: cannot write %s/%s (%s); writing to %s/%s", log.name.c_str(), log.dir.c_str(), log.file.c_str(),
            strerror(errno), settings_.fallback_dir.c_str(), log.path_name.c_str());
    Close(log);
    ok = OpenIn(log, true) && WriteOut(log);
    if (log.handle != os::kNoHandle) Touch(log);
  }
  if (ok) {
    if (log.fallback) stats_.fallback_lines += log.pending_lines;
    log.unsynced = true;
    unsynced_ = true;
  } else {
    Error("log %s: %llu lines lost: cannot write %s/%s: %s", log.name.c_str(),
          static_cast<unsigned long long>(log.pending_lines), log.dir.c_str(), log.file.c_str(), strerror(errno));
    stats_.Dropped(Drop::kWriteFailed, log.pending_lines);
  }
  log.pending.clear();
  log.pending_lines = 0;
}

void LogFiles::WriteAll() {
  for (auto& entry : logs_) Write(*entry.second);
}

void LogFiles::SyncAll() {
  for (auto& entry : logs_) {
    Log& log = *entry.second;
    if (log.handle != os::kNoHandle && log.unsynced) {
      if (!os::SyncData(log.handle))
        Warning("log %s: cannot flush %s/%s: %s", log.name.c_str(), log.dir.c_str(), log.file.c_str(), strerror(errno));
    }
    log.unsynced = false;
  }
  unsynced_ = false;
}

void LogFiles::BeginFlush() {
  to_flush_.clear();
  for (Log* log : open_) {
    if (log->unsynced) to_flush_.push_back(log);
  }
  unsynced_ = false;
}

bool LogFiles::SyncNext() {
  std::unique_lock<std::mutex> lock;
  if (lock_ != nullptr) lock = std::unique_lock<std::mutex>(*lock_);
  ReleaseFlushed();
  while (!to_flush_.empty()) {
    Log& log = *to_flush_.back();
    to_flush_.pop_back();
    // A file closed since BeginFlush was flushed by its close.
    if (log.handle == os::kNoHandle || !log.unsynced) continue;
    log.unsynced = false;
    os::Handle handle = flushing_ = log.handle;
    // Named now: the log may close the file or take another before the
    // flush reports.
    std::string path = log.dir + "/" + log.file;
    if (lock.owns_lock()) lock.unlock();
    if (!os::SyncData(handle)) Warning("cannot flush %s: %s", path.c_str(), strerror(errno));
    return true;
  }
  return false;
}

void LogFiles::ReleaseFlushed() {
  if (flushing_ != os::kNoHandle && flushing_closed_) os::Close(flushing_);
  flushing_ = os::kNoHandle;
  flushing_closed_ = false;
}

void LogFiles::Delete(const std::string& name, const char* text, size_t length) {
  ++stats_.deletes;
  Log& log = Find(name);
  std::string needle(text, length);
  if (!needle.empty() && needle.back() == '\n') needle.pop_back();
  if (needle.empty()) {
    // Every line holds the empty text: a delete of it would empty the file.
    stats_.Dropped(Drop::kEmptyPattern);
    ClientWarning("log %s: delete request with an empty text ignored", name.c_str());
    return;
  }
  RewriteOrHold(log, needle, nullptr);
}

void LogFiles::Replace(const std::string& name, const char* text, size_t length, const char* replacement,
                       size_t replacement_length) {
  ++stats_.replaces;
  Log& log = Find(name);
  std::string needle(text, length);
  if (!needle.empty() && needle.back() == '\n') needle.pop_back();
  if (needle.empty()) {
    stats_.Dropped(Drop::kEmptyPattern);
    ClientWarning("log %s: replace request with an empty text ignored", name.c_str());
    return;
  }
  std::string with(replacement, replacement_length);
  if (!with.empty() && with.back() == '\n') with.pop_back();
  // A line break inside the new text is stored as every line break is.
  std::string stored;
  if (with.find('\n') != std::string::npos) {
    AppendStoredLine(with.data(), with.size(), &stored);
    stored.resize(stored.size() - 2);
    with = stored;
  }
  RewriteOrHold(log, needle, &with);
}

void LogFiles::RewriteOrHold(Log& log, const std::string& text, const std::string* replacement) {
  if (log.rewriting) {
    log.held.push_back({replacement != nullptr ? Log::Held::kReplace : Log::Held::kDelete, text,
                        replacement != nullptr ? *replacement : std::string()});
    return;
  }
  Resume(log);  // a file closed for the bound is the one to rewrite
  Rewrite(log, text, replacement);
}

bool LineReader::Next(std::string* line, bool* ended) {
  size_t scan = pos_;
  for (;;) {
    size_t end = buffer_.find("\r\n", scan);
    if (end != std::string::npos) {
      line->assign(buffer_, pos_, end - pos_);
      *ended = true;
      pos_ = end + 2;
      return true;
    }
    if (at_end_) {
      if (pos_ == buffer_.size()) return false;
      line->assign(buffer_, pos_, std::string::npos);
      *ended = false;
      pos_ = buffer_.size();
      return true;
    }
    // The last byte may be the CR of a line end whose LF comes next.
    scan = buffer_.size() > pos_ ? buffer_.size() - 1 - pos_ : 0;
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t had = buffer_.size();
    buffer_.resize(had + piece_);
    long n = read_(&buffer_[had], piece_);
    buffer_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) at_end_ = true;
  }
}

bool RewriteLine(const std::string& line, bool ended, const std::string& text, const std::string* replacement,
                 std::string* out) {
  if (replacement == nullptr) {
    if (line.find(text) != std::string::npos) return true;
    *out += line;
    if (ended) out->append("\r\n", 2);
    return false;
  }
  size_t start = out->size(), from = 0;
  for (size_t hit; (hit = line.find(text, from)) != std::string::npos; from = hit + text.size()) {
    out->append(line, from, hit - from);
    *out += *replacement;
  }
  out->append(line, from, std::string::npos);
  // A line that is no record (a continuation, say) stays none: a
  // replacement must not make it begin with a digit.
  bool was_record = !line.empty() && IsDigit(line[0]);
  if (from > 0 && !was_record && out->size() > start && IsDigit((*out)[start])) out->insert(start, 1, ' ');
  if (ended) out->append("\r\n", 2);
  return from > 0;
}

std::string RewriteLines(const std::string& content, const std::string& text, const std::string* replacement,
                         size_t* changed, size_t piece) {
  size_t at = 0;
  LineReader reader(
      [&](char* buffer, size_t capacity) {
        size_t n = std::min(capacity, content.size() - at);
        memcpy(buffer, content.data() + at, n);
        at += n;
        return static_cast<long>(n);
      },
      piece);
  std::string out, line;
  *changed = 0;
  bool ended = false;
  while (reader.Next(&line, &ended)) *changed += RewriteLine(line, ended, text, replacement, &out) ? 1 : 0;
  return out;
}

namespace {

// What a rewrite of a file came to.
struct Rewritten {
  enum Outcome { kDone, kTooLarge, kReadFailed, kWriteFailed } outcome = kDone;
  size_t changed = 0;  // lines left out or edited
  uint64_t size = 0;   // bytes of the result
};

// Streams the file `in` line by line through RewriteLine into `out`, in
// batches of kWriteBatch: memory holds one batch and the longest line, never
// the file. Stops as soon as the result passes `limit` bytes.
Rewritten RewriteFile(os::Handle in, os::Handle out, const std::string& text, const std::string* replacement,
                      uint64_t limit) {
  Rewritten r;
  LineReader reader([in](char* buffer, size_t capacity) { return os::Read(in, buffer, capacity); }, kWriteBatch);
  std::string line, batch;
  bool ended = false;
  while (reader.Next(&line, &ended)) {
    r.changed += RewriteLine(line, ended, text, replacement, &batch) ? 1 : 0;
    if (r.size + batch.size() > limit) {
      r.outcome = Rewritten::kTooLarge;
      return r;
    }
    if (batch.size() >= kWriteBatch) {
      if (!os::WriteAll(out, batch.data(), batch.size())) {
        r.outcome = Rewritten::kWriteFailed;
        return r;
      }
      r.size += batch.size();
      batch.clear();
    }
  }
  if (reader.failed()) {
    r.outcome = Rewritten::kReadFailed;
  } else if (!os::WriteAll(out, batch.data(), batch.size())) {
    r.outcome = Rewritten::kWriteFailed;
  } else {
    r.size += batch.size();
  }
  return r;
}

// Creates the temporary file of a rewrite beside the file, always a new
// one: a file or link left at its name (by a crash, or planted) is removed,
// never opened.
os::Handle CreateTemporary(os::Handle dir, const std::string& temp) {
  os::Handle file = os::OpenFile(dir, temp, os::OpenMode::kCreateNew);
  if (file == os::kNoHandle && errno == EEXIST && os::RemoveFile(dir, temp)) {
    file = os::OpenFile(dir, temp, os::OpenMode::kCreateNew);
  }
  return file;
}

// Gives the written temporary file `temp` the name `file` in one step,
// after it reached the disk, so that a crash leaves the old file or the new
// one, and readers that mapped the old one keep it. On failure the file is
// unchanged and `why` says what failed.
// `in_use` tells a refusal that lasted for kInUseRetryBound.
bool ReplaceFileAtomically(os::Handle dir, const std::string& temp, os::Handle temp_file, const std::string& file,
                           std::string* why, bool* in_use) {
  *in_use = false;
  if (!os::SyncFile(temp_file)) {
    *why = "cannot flush " + temp + ": " + strerror(errno);
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + kInUseRetryBound;
  while (!os::RenameReplacing(dir, temp, file)) {
    int error = errno;
    if (os::MayBeInUse(error) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kInUseRetryInterval);
      continue;
    }
    *in_use = os::MayBeInUse(error);
    *why = "cannot rename " + temp + " to " + file + ": " + strerror(error);
    if (*in_use) {
      *why += " (refused for " + std::to_string(kInUseRetryBound.count()) +
              " seconds: the file is held open or mapped, by a reader perhaps)";
    }
    return false;
  }
  os::SyncDirectory(dir);
  return true;
}

}  // namespace

// One delete or replace: what the rewriter needs, and what came of it.
struct LogFiles::RewriteJob {
  Log* log = nullptr;
  std::string dir, file, text, replacement;
  bool replace = false;
  uint64_t max_file_size = 0;
  // The outcome. The file work reports nothing itself: it may run without
  // the lock, and FinishRewrite reports under it.
  enum Stage { kCannotRead, kCannotCreate, kRewritten } stage = kCannotRead;
  int error = 0;  // errno of the step that failed
  std::string temp;
  uint64_t limit = 0;
  Rewritten result;
  bool replaced = false;
  std::string why;          // why the finished file did not replace the old one
  bool in_use = false;      // another process held the old file all the while
  os::FileHandle out;       // the rewritten file, once it replaced the old one
  os::FileHandle old_file;  // the log's handle of the file it replaced
};

void LogFiles::RewriteInDirectory(RewriteJob& job) {
  os::FileHandle d(os::OpenDirectory(job.dir));
  os::FileHandle in(d.valid() ? os::OpenFile(d.get(), job.file, os::OpenMode::kRead) : os::kNoHandle);
  uint64_t size = 0;
  bool regular = false;
  if (!in.valid() || !os::GetSize(in.get(), &size, &regular)) {
    job.stage = RewriteJob::kCannotRead;
    job.error = errno;
    return;
  }
  job.temp = "." + job.file + ".rewrite";
  os::FileHandle out(CreateTemporary(d.get(), job.temp));
  if (!out.valid()) {
    job.stage = RewriteJob::kCannotCreate;
    job.error = errno;
    return;
  }
  job.stage = RewriteJob::kRewritten;
  // A rewrite may not take a file past the size limit (one already past it
  // may not grow).
  job.limit = std::max<uint64_t>(job.max_file_size, size);
  job.result = RewriteFile(in.get(), out.get(), job.text, job.replace ? &job.replacement : nullptr, job.limit);
  job.error = errno;
  // Windows replaces no file that is open, this reading included.
  in.Reset();
  if (job.result.outcome == Rewritten::kDone && job.result.changed > 0) {
    job.replaced = ReplaceFileAtomically(d.get(), job.temp, out.get(), job.file, &job.why, &job.in_use);
  }
  if (job.replaced) {
    job.out.Reset(out.Release());
  } else {
    os::RemoveFile(d.get(), job.temp);
  }
}

bool LogFiles::FindRewriteTarget(Log& log, bool replace, std::string* dir, std::string* file) {
  *dir = log.dir;
  *file = log.file;
  if (log.handle != os::kNoHandle) return true;
  // Not written in this run: the newest file in the log's directory.
  std::string why;
  if (!resolver_(log.name, dir, &why)) dir->clear();
  std::vector<LogFileEntry> files;
  if (!dir->empty()) files = ListLogFiles(*dir, log.path_name);
  if (files.empty()) {
    stats_.Dropped(Drop::kNoFile);
    ClientWarning("log %s: %s request for a log without files ignored", log.name.c_str(),
                  replace ? "replace" : "delete");
    return false;
  }
  *file = files.back().name;
  return true;
}

void LogFiles::ContinueInRewritten(Log& log, RewriteJob& job) {
  // The old file's last handle: its close frees the whole file, which
  // takes milliseconds for a large one, so it is closed with the job, after
  // the rewriter gave the lock back.
  CloseHandle(log.handle, &job.old_file);
  // The rewritten file's own handle: no second open by its name.
  log.handle = job.out.Release();
  log.size = job.result.size;
  log.unsynced = false;
}

void LogFiles::Rewrite(Log& log, const std::string& text, const std::string* replacement) {
  Write(log);  // lines that came before the request are part of the file
  std::unique_ptr<RewriteJob> job(new RewriteJob);
  job->log = &log;
  job->replace = replacement != nullptr;
  job->text = text;
  if (replacement != nullptr) job->replacement = *replacement;
  job->max_file_size = settings_.max_file_size;
  if (!FindRewriteTarget(log, job->replace, &job->dir, &job->file)) return;
  if (log.handle != os::kNoHandle && os::kReplaceNeedsFileClosed) {
    // Where an open file cannot be replaced, the log lets go of its file
    // for the rewrite and goes on in it afterwards, as after a close for
    // the bound: by its name, the rewritten file or, if the rewrite failed,
    // the old one.
    Close(log);
    log.parked = true;
  }
  if (lock_ == nullptr) {
    RewriteInDirectory(*job);
    FinishRewrite(*job);
    return;
  }
  log.rewriting = true;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    queue_.push_back(job.release());
  }
  queue_changed_.notify_one();
}

void LogFiles::FinishRewrite(RewriteJob& job) {
  Log& log = *job.log;
  const char* request = job.replace ? "replace" : "delete";
  const char* dir = job.dir.c_str();
  const char* file = job.file.c_str();
  switch (job.stage) {
    case RewriteJob::kCannotRead:
      if (job.error == ELOOP) {
        RefuseLink(log, job.dir, job.file, request);
      } else {
        Error("log %s: cannot read %s/%s: %s", log.name.c_str(), dir, file, strerror(job.error));
      }
      return;
    case RewriteJob::kCannotCreate:
      Error("log %s: cannot create %s/%s: %s; %s is unchanged", log.name.c_str(), dir, job.temp.c_str(),
            strerror(job.error), file);
      return;
    case RewriteJob::kRewritten: break;
  }
  switch (job.result.outcome) {
    case Rewritten::kTooLarge:
      ++stats_.rewrites_refused_size;
      ClientWarning("log %s: %s refused: it would make %s/%s larger than %llu bytes; the file is unchanged",
                    log.name.c_str(), request, dir, file, static_cast<unsigned long long>(job.limit));
      return;
    case Rewritten::kReadFailed:
    case Rewritten::kWriteFailed:
      Error("log %s: cannot %s %s/%s: %s; the file is unchanged", log.name.c_str(),
            job.result.outcome == Rewritten::kReadFailed ? "read" : "write the rewrite of", dir, file,
            strerror(job.error));
      return;
    case Rewritten::kDone: break;
  }
  if (job.result.changed > 0 && !job.replaced) {
    if (job.in_use) ++stats_.rewrites_refused_in_use;
    Error("log %s: %s; %s/%s is unchanged", log.name.c_str(), job.why.c_str(), dir, file);
  }
  if (job.replaced && log.handle != os::kNoHandle && job.file == log.file && job.dir == log.dir) {
    ContinueInRewritten(log, job);
  }
}

void LogFiles::TakeUpHeld(Log& log) {
  while (!log.rewriting && !log.held.empty()) {
    Log::Held next = std::move(log.held.front());
    log.held.pop_front();
    if (next.request == Log::Held::kLine) {
      PutLine(log.name, next.text.data(), next.text.size());
    } else {
      RewriteOrHold(log, next.text, next.request == Log::Held::kReplace ? &next.replacement : nullptr);
    }
  }
  Write(log);
}

void LogFiles::StartRewriter(std::mutex* lock) {
  lock_ = lock;
  rewriter_ = std::thread(&LogFiles::RewriterLoop, this);
}

void LogFiles::StopRewriter() {
  if (!rewriter_.joinable()) return;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    stop_rewriter_ = true;
  }
  queue_changed_.notify_one();
  rewriter_.join();
  lock_ = nullptr;
}

void LogFiles::RewriterLoop() {
  for (;;) {
    std::unique_ptr<RewriteJob> job;
    {
      std::unique_lock<std::mutex> queue(queue_mutex_);
      queue_changed_.wait(queue, [this] { return stop_rewriter_ || !queue_.empty(); });
      // At the stop, what is queued is carried out first; a log's held
      // requests queue their rewrites below, before the queue is asked
      // again, so an empty queue means nothing is held anywhere.
      if (queue_.empty()) return;
      job.reset(queue_.front());
      queue_.pop_front();
    }
    RewriteInDirectory(*job);
    // The lock ends before the job, whose end closes the old file.
    std::lock_guard<std::mutex> lock(*lock_);
    FinishRewrite(*job);
    job->log->rewriting = false;
    TakeUpHeld(*job->log);
  }
}

}  // namespace trqlogd
