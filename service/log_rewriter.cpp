// LogFiles (log_files.h): deletes and replaces. A file is rewritten into a
// temporary file beside it that then takes its name in one step; with a
// rewriter, on a thread of its own while the log holds back what comes
// meanwhile.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "diag.h"
#include "log_directory.h"
#include "log_files.h"
#include "log_state.h"
#include "os/clock.h"
#include "os/files.h"
#include "stored_lines.h"

namespace trqlogd {
namespace {

// A replace of a log file that another process refuses while it holds the
// file (on Windows, a reader that has it mapped) is tried again at this
// interval, for at most this long; then the file stays as it was and the
// refusal is reported. It runs on the rewriter, without the lock every line
// takes, while the log holds its lines back.
constexpr unsigned kInUseRetryIntervalMs = 100;
constexpr int64_t kInUseRetryBoundMs = 5000;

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
// `in_use` tells a refusal that lasted for kInUseRetryBoundMs.
bool ReplaceFileAtomically(os::Handle dir, const std::string& temp, os::Handle temp_file, const std::string& file,
                           std::string* why, bool* in_use) {
  *in_use = false;
  if (!os::SyncFile(temp_file)) {
    *why = "cannot flush " + temp + ": " + strerror(errno);
    return false;
  }
  const int64_t give_up = os::MonotonicMs() + kInUseRetryBoundMs;
  while (!os::RenameReplacing(dir, temp, file)) {
    int error = errno;
    if (os::MayBeInUse(error) && os::MonotonicMs() < give_up) {
      os::SleepMicros(kInUseRetryIntervalMs * 1000);
      continue;
    }
    *in_use = os::MayBeInUse(error);
    *why = "cannot rename " + temp + " to " + file + ": " + strerror(error);
    if (*in_use) {
      *why += " (refused for " + std::to_string(kInUseRetryBoundMs / 1000) +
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
