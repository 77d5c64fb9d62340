// LogFiles (log_files.h): the bound of open files. The least recently
// written log lets go of its file for a new one, and a file idle for too
// long is closed; either goes on in the same file at its next line.
// Rotation closes a file for good.
#include <algorithm>
#include <string>
#include <utility>

#include "log_files.h"
#include "log_state.h"
#include "os/files.h"

namespace trqlogd {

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
  if (settings_.max_open_files != 0) CloseDownTo(settings_.max_open_files - 1);
}

void LogFiles::CloseDownTo(size_t most) {
  while (open_.size() > most) {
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

void LogFiles::Rotate(Log& log) {
  Write(log);
  Close(log);
}

bool LogFiles::RotateBeforeLine(Log& log, size_t before) {
  std::string tail = log.pending.substr(before);
  log.pending.resize(before);
  Rotate(log);
  log.pending = std::move(tail);
  log.pending_lines = 0;
  if (Open(log)) return true;
  log.pending.clear();
  return false;
}

}  // namespace trqlogd
