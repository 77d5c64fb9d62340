// LogFiles (log_files.h): collected lines handed to the operating system,
// whole lines only; a write that finds the disk full is tried again once
// retention made room, and a failed write moves the log to the fallback
// directory.
#include <errno.h>
#include <string.h>

#include "diag.h"
#include "log_files.h"
#include "log_state.h"
#include "os/files.h"

namespace trqlogd {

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

bool LogFiles::WriteOutMakingRoom(Log& log) {
  if (WriteOut(log)) return true;
  if (errno != ENOSPC) return false;
  if (!FreeSpaceFor(log)) {
    errno = ENOSPC;
    return false;
  }
  return WriteOut(log);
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
    ok = OpenIn(log, true) && WriteOutMakingRoom(log);
  } else if (!(ok = WriteOutMakingRoom(log)) && !log.fallback) {
    Warning(Event::kFallback, "log %s: cannot write %s/%s (%s); writing to %s/%s", log.name.c_str(), log.dir.c_str(), log.file.c_str(),
            strerror(errno), settings_.fallback_dir.c_str(), log.path_name.c_str());
    Close(log);
    ok = OpenIn(log, true) && WriteOutMakingRoom(log);
    if (log.handle != os::kNoHandle) Touch(log);
  }
  if (ok) {
    if (log.fallback) stats_.fallback_lines += log.pending_lines;
    log.unsynced = true;
    unsynced_ = true;
  } else {
    Error(Event::kLinesDropped, "log %s: %llu lines lost: cannot write %s/%s: %s", log.name.c_str(),
          static_cast<unsigned long long>(log.pending_lines), log.dir.c_str(), log.file.c_str(), strerror(errno));
    stats_.Dropped(Drop::kWriteFailed, log.pending_lines);
  }
  log.pending.clear();
  log.pending_lines = 0;
}

void LogFiles::WriteAll() {
  for (auto& entry : logs_) Write(*entry.second);
}

}  // namespace trqlogd
