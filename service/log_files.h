// The log files of the service: every log's lines, collected and handed to
// the operating system in few large writes that hold whole lines only, to
// the files of its file set (log_file_set.h) in the log's directory, with a
// bound on the files open at once, a flush that runs beside the writers
// and deletes and replaces on a thread of their own. One class, LogFiles,
// implemented by concern:
//   log_files.cpp         the requests: lines, deletes and replaces of a log
//   log_file_open.cpp     which file a log writes to: its directory or the
//                         fallback, today's newest file or a new generation,
//                         links refused
//   log_retention.cpp     the file sets written, and the removal of their
//                         oldest files that retention.h chooses
//   open_file_budget.cpp  the bound of open files, idle files closed, rotation
//   log_write.cpp         collected lines written out, whole lines only
//   log_flush.cpp         flushes to the disk, one file at a time
//   log_rewriter.cpp      the rewriter: deletes and replaces, on its thread
// and log_state.h, the state of one log that they share.
#ifndef TRQLOGD_LOG_FILES_H_
#define TRQLOGD_LOG_FILES_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log_directory.h"
#include "log_file_set.h"
#include "settings.h"
#include "stats.h"
#include "stored_lines.h"

namespace trqlogd {
// What the files tell whoever ships them elsewhere (the forwarder), and
// ask it. Called under the lock that every line takes: implementations only
// record or look up.
class FileObserver {
 public:
  virtual ~FileObserver() = default;
  // The log `log` (its name as in paths) is written to `dir`.
  virtual void NoteLog(const std::string& log, const std::string& dir) = 0;
  // Whether retention may remove `file` of `log` in `dir` now. `floor`: it
  // would go to keep the file system's free space, which no one may refuse
  // (the implementation may only report it).
  virtual bool MayRemove(const std::string& log, const std::string& dir, const std::string& file, int32_t generation,
                         int32_t time, bool floor) = 0;
};

// Resolves the directory of a log (a checked name, ANSI bytes). Returns
// false with a reason when it cannot.
using DirResolver = std::function<bool(const std::string& log, std::string* dir, std::string* why)>;

class LogFiles {
 public:
  LogFiles(const Settings& settings, Stats& stats, DirResolver resolver);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // The time for the lines that follow (the settings' clock offset is added
  // here). The event loop sets it once a round.
  void SetTime(time_t now);

  // Text 1 of a put-line request for the log `log` (a checked name).
  void PutLine(const std::string& log, const char* text, size_t length);
  // Removes from the log's newest file every line that holds `text`.
  void Delete(const std::string& log, const char* text, size_t length);
  // Puts `replacement` in place of every occurrence of `text` in the lines
  // of the log's newest file.
  void Replace(const std::string& log, const char* text, size_t length, const char* replacement,
               size_t replacement_length);

  // Delete and replace requests read and write a whole file: with a
  // rewriter, that work runs on a thread of its own, outside `lock` (the
  // lock the caller holds around every other call), so that the lines of
  // other logs go on meanwhile. The log being rewritten holds its later
  // lines and requests, in the order they came, and takes them up when its
  // rewrite is done: they land after it, and each later delete or replace
  // applies to the lines that came before it. Without a rewriter (as the
  // unit tests use this class) a request is carried out before it returns.
  void StartRewriter(std::mutex* lock);
  // Carries out the queued requests and what their logs held back, then
  // ends the thread. Called without `lock`.
  void StopRewriter();

  // Told of each directory a log is written to and asked before retention
  // removes a file. Set before the first line; null: none.
  void SetObserver(FileObserver* observer) { observer_ = observer; }

  // The settings given to the constructor have changed (a reload, under
  // the lock around every call): files beyond a lowered bound of open files
  // close now, and retention applies the new settings to every log's files
  // at once rather than at its next new file.
  void Reconfigured();

  // Hands every collected line to the operating system.
  void WriteAll();
  // Flushes to disk every file written since the last flush.
  void SyncAll();
  // The flush of the files written since the last one, one file at a time,
  // so that it can run without the lock that guards this object and with
  // no second handle per file. BeginFlush (under the lock) lists the files;
  // each SyncNext (without it) flushes the next one to the disk and returns
  // true, or false when none is left. SyncNext takes the lock given to
  // StartRewriter, if any, only to pick the file: the flush itself runs
  // without it, on a handle that stays open until the next call even when
  // its log closes its file meanwhile.
  void BeginFlush();
  bool SyncNext();
  // True when a file has been written since the last flush.
  bool unsynced() const { return unsynced_; }

  // Retention between new files (the bounds of size, age and free space
  // that grow while a file is written): a pass over every file set written
  // since the start when one is due, every few seconds by SetTime's clock.
  // The flush calls it, under the lock.
  void RetainIfDue();

  // Closes the file of every log not written for more than the settings'
  // close_idle_s (by the time SetTime gave); such a log goes on in its file
  // at its next line, as after a close for the bound. Returns the seconds
  // until the next open file can be idle, from 1 to close_idle_s + 1
  // (close_idle_s when none is open); 0 when idle files are never closed. Its flush, if any is
  // due, is made here: call it where a sync may wait for the disk.
  time_t CloseIdle();

 private:
  struct Log;  // log_state.h
  struct RewriteJob;

  // log_files.cpp
  Log& Find(const std::string& log);
  // A delete or replace `request` of the empty text: counted and reported,
  // true; else false.
  bool EmptyTextIgnored(const std::string& name, const std::string& text, const char* request);
  // A delete (`replacement` null) or a replace of `text`: held while the
  // log's file is being rewritten, else Rewrite.
  void RewriteOrHold(Log& log, const std::string& text, const std::string* replacement);

  // log_file_open.cpp
  // Opens the log's file when it has none or a new one is due: another
  // day, or a retry of its own directory. False when none could be opened.
  bool OpenIfDue(Log& log);
  bool Open(Log& log);
  // Opens a file for the log in its directory or the fallback: the newest
  // file of today, if it may go on, or else a new generation.
  bool OpenIn(Log& log, bool fallback);
  enum class Continued { kYes, kNo, kRefused };  // kRefused: a link in its place
  Continued ContinueNewest(Log& log, os::Handle dir, const LogFileEntry& newest);
  bool CreateNextFile(Log& log, os::Handle dir, const std::vector<LogFileEntry>& files, bool fallback);
  // The log writes to `file` (of `size` bytes) from now on.
  void EnterFile(Log& log, os::Handle file, const std::string& name, int32_t generation, uint64_t size);
  // The directory to write the log to (its own, or the fallback), opened;
  // -1 when it cannot be used.
  os::Handle UseDirectory(Log& log, bool fallback);
  // A log file that is a symbolic link: counted and reported, as the end of
  // a delete or replace `request`, or else of writing there.
  void RefuseLink(const Log& log, const std::string& dir, const std::string& file, const char* request = nullptr);
  bool CurrentFileIsLink(const Log& log) const;

  // log_retention.cpp
  // The log writes to its directory `log.dir`: a file set retention looks
  // at from now on.
  void NoteSet(Log& log);
  // After a new file of the log in `dir`: a pass over its own sets with the
  // bounds of one log, or over every set when `dir`'s file system is below
  // the floor or the total size is due.
  void RetainAfterNewFile(Log& log, os::Handle dir);
  // A write of the log failed for want of space: with a free-space floor,
  // a pass that takes the log's file system for full. True when it removed
  // a file.
  bool FreeSpaceFor(Log& log);
  // Lists the sets (those of `only` with the bounds of one log, or all with
  // every bound), decides and removes; `full`: the log whose file system a
  // write found full. Returns the files removed.
  size_t Retain(const Log* only, const Log* full);

  // open_file_budget.cpp
  // The bound of open files: Touch makes the log the most recently written
  // one (and notes when, for CloseIdle), MakeRoom closes the least recently written ones until a file can
  // be opened, and Resume opens again the file of a log that MakeRoom closed.
  void Touch(Log& log);
  void MakeRoom();
  // Closes the least recently written files until at most `most` are open.
  void CloseDownTo(size_t most);
  // Writes what the log holds and closes its file, to go on in it at its
  // next line.
  void Park(Log& log);
  bool Resume(Log& log);
  void Close(Log& log);
  void Rotate(Log& log);
  // A file that the line collected after the first `before` bytes of
  // pending would take past the size limit is closed first; the line
  // starts the next file (a line longer than the limit still goes whole
  // into one). False, the line dropped, when no next file could be opened.
  bool RotateBeforeLine(Log& log, size_t before);

  // log_write.cpp
  void Write(Log& log);
  bool WriteOut(Log& log);
  // WriteOut, and once more when it failed for want of space and retention
  // made room.
  bool WriteOutMakingRoom(Log& log);

  // log_flush.cpp
  // Closes a log's file handle, or leaves it to the flush that holds it
  // now, or else to `later` when given.
  void CloseHandle(os::Handle handle, os::FileHandle* later = nullptr);
  void ReleaseFlushed();

  // log_rewriter.cpp
  // A delete or a replace in the log's file: carried out now, or handed to
  // the rewriter.
  void Rewrite(Log& log, const std::string& text, const std::string* replacement);
  // The steps of Rewrite that need the log's state: the file to rewrite
  // (the current one, or the newest in the directory); after the rewrite,
  // its report and going on in the rewritten file, whose handle it takes
  // from the job.
  bool FindRewriteTarget(Log& log, bool replace, std::string* dir, std::string* file);
  void FinishRewrite(RewriteJob& job);
  // The file work of a rewrite. It needs nothing of the log's state, so the
  // rewriter runs it without the lock; the log's lines are held meanwhile,
  // so nothing writes to the file while it is read.
  static void RewriteInDirectory(RewriteJob& job);
  void ContinueInRewritten(Log& log, RewriteJob& job);
  // After its rewrite: the log's held lines and requests, in order, until
  // one of them is a rewrite again.
  void TakeUpHeld(Log& log);
  void RewriterLoop();

  const Settings& settings_;
  Stats& stats_;
  DirResolver resolver_;
  FileObserver* observer_ = nullptr;
  time_t now_ = 0;
  time_t dated_ = -1;  // the time today_ was computed for
  uint32_t today_ = 0;
  bool unsynced_ = false;
  std::unordered_map<std::string, Log*> logs_;
  std::list<Log*> open_;                 // logs with an open file, least recently written first
  // Every directory a log has written to since the start, keyed by
  // directory and log.
  struct KnownSet {
    Log* log;
    std::string dir;
  };
  std::map<std::string, KnownSet> sets_;
  time_t next_retention_ = 0;              // of RetainIfDue
  time_t last_full_pass_ = 0;              // the last pass over every set
  std::set<std::string> failed_removals_;  // reported once each, until one succeeds
  std::vector<Log*> to_flush_;           // of the flush in progress, the rest to go
  os::Handle flushing_ = os::kNoHandle;  // the handle the flush has now
  bool flushing_closed_ = false;         // its log has closed it: the flush closes it
  // The rewriter: one thread, so that rewrites take one file's handles at
  // a time, as they did when they ran in the caller.
  std::mutex* lock_ = nullptr;
  std::thread rewriter_;
  std::mutex queue_mutex_;  // guards queue_ and stop_rewriter_
  std::condition_variable queue_changed_;
  std::deque<RewriteJob*> queue_;
  bool stop_rewriter_ = false;
};

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_FILES_H_
