// LogFiles (log_files.h): flushes to the disk. All at once, or one file at
// a time beside the writers, on a handle that stays open until the flush is
// done with it even when its log closes the file meanwhile.
#include <errno.h>
#include <string.h>

#include <mutex>

#include "diag.h"
#include "log_files.h"
#include "log_state.h"
#include "os/files.h"

namespace trqlogd {

void LogFiles::CloseHandle(os::Handle handle, os::FileHandle* later) {
  if (handle == flushing_) {
    flushing_closed_ = true;  // the flush has it now and closes it after
  } else if (later != nullptr) {
    later->Reset(handle);
  } else {
    os::Close(handle);
  }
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

}  // namespace trqlogd
