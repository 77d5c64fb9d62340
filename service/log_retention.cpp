// LogFiles (log_files.h): retention. The file sets the logs have written to
// since the start, listed with the free space of their file systems; the
// files that retention.h chooses are removed here, and counted.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <deque>

#include "diag.h"
#include "log_files.h"
#include "log_state.h"
#include "os/files.h"
#include "retention.h"

namespace trqlogd {
namespace {

// The interval of RetainIfDue: often enough that a file system fills by
// little more than what the writers write in it, seldom enough that
// listing every set stays a small share of the time under the lock.
constexpr time_t kRetentionInterval = 5;

// At a new file, the pass over every set for the total size comes at most
// this often: a look at all logs costs about 13 us a set under the lock,
// and at midnight every log starts a new file.
constexpr time_t kTotalAtNewFileInterval = 1;

// The volume of a set whose file system could not be measured: it takes
// part in no floor.
constexpr uint64_t kUnmeasured = UINT64_MAX;

}  // namespace

void LogFiles::NoteSet(Log& log) {
  std::string key = log.dir + '\n' + log.path_name;
  if (sets_.count(key) == 0) sets_.emplace(std::move(key), KnownSet{&log, log.dir});
}

void LogFiles::RetainAfterNewFile(Log& log, os::Handle dir) {
  if (settings_.keep_files == 0 && !RetentionOnTimer(settings_)) return;
  os::Space space;
  const bool below_floor = os::GetSpace(dir, &space) && space.free < FreeSpaceFloor(settings_, space.total);
  const bool total_due =
      settings_.max_total_size != 0 && (now_ >= last_full_pass_ + kTotalAtNewFileInterval || now_ < last_full_pass_);
  Retain(below_floor || total_due ? nullptr : &log, nullptr);
}

void LogFiles::RetainIfDue() {
  if (!RetentionOnTimer(settings_)) return;
  // A clock set back does not hold the passes off.
  if (now_ < next_retention_ && next_retention_ - now_ <= kRetentionInterval) return;
  next_retention_ = now_ + kRetentionInterval;
  Retain(nullptr, nullptr);
}

bool LogFiles::FreeSpaceFor(Log& log) {
  if (settings_.keep_free == 0 && settings_.keep_free_percent == 0) return false;
  return Retain(nullptr, &log) > 0;
}

size_t LogFiles::Retain(const Log* only, const Log* full) {
  // The bounds that span sets are kept by a pass over every set only: over
  // one log's, they would take its oldest files for older ones elsewhere.
  Settings own_bounds = settings_;
  own_bounds.max_total_size = own_bounds.keep_free = own_bounds.keep_free_percent = 0;
  const Settings& bounds = only == nullptr ? settings_ : own_bounds;
  if (only == nullptr) last_full_pass_ = now_;
  std::vector<RetentionSet> sets;
  std::vector<const KnownSet*> known;
  std::deque<os::FileHandle> dirs;  // of `sets`, open until the files are removed
  std::vector<RetentionVolume> volumes;
  for (const auto& entry : sets_) {
    const KnownSet& k = entry.second;
    if (only != nullptr && k.log != only) continue;
    os::Handle dir = os::OpenDirectory(k.dir);
    if (dir == os::kNoHandle) continue;
    dirs.emplace_back(dir);
    RetentionSet set;
    set.log = k.log->path_name;
    set.dir = k.dir;
    set.files = ListLogFiles(dir, set.log);
    set.volume = kUnmeasured;
    os::Space space;
    if (os::GetSpace(dir, &space)) {
      set.volume = space.volume;
      auto v = std::find_if(volumes.begin(), volumes.end(),
                            [&space](const RetentionVolume& m) { return m.volume == space.volume; });
      if (v == volumes.end()) {
        volumes.push_back({space.volume, space.free, FreeSpaceFloor(bounds, space.total)});
        v = volumes.end() - 1;
      }
      // A write there just failed for want of space, whatever the count of
      // free blocks says: room is made for what waits, at least.
      if (full != nullptr && k.log == full && k.dir == full->dir && v->floor != 0) {
        v->free = 0;
        v->floor = std::max<uint64_t>(v->floor, full->pending.size());
      }
    }
    sets.push_back(std::move(set));
    known.push_back(&k);
  }
  auto may_remove = [&](const RetentionSet& set, const LogFileEntry& file, bool floor) {
    // The file a log writes to, or goes on in after a close for the bound.
    const Log& log = *known[static_cast<size_t>(&set - sets.data())]->log;
    if (log.dir == set.dir && log.file == file.name) return false;
    return observer_ == nullptr || observer_->MayRemove(set.log, set.dir, file.name, file.generation, file.time, floor);
  };
  size_t removed = 0, for_floor = 0;
  for (const RetentionRemoval& r : ChooseRemovals(bounds, sets, volumes, now_, may_remove)) {
    const RetentionSet& set = sets[r.set];
    const LogFileEntry& file = set.files[r.file];
    std::string path = set.dir + "/" + file.name;
    if (os::RemoveFile(dirs[r.set].get(), file.name)) {
      ++stats_.retention_removed[static_cast<int>(r.reason)];
      stats_.retention_removed_bytes += file.size;
      failed_removals_.erase(path);
      ++removed;
      if (r.reason == RemovalReason::kFloor) ++for_floor;
    } else if (failed_removals_.insert(path).second) {
      // Said once: the next passes choose it again.
      ++stats_.retention_remove_failures;
      Warning("cannot remove old log file %s: %s", path.c_str(), strerror(errno));
    }
  }
  if (for_floor != 0) {
    Warning("free space below the floor: %llu oldest log files removed", static_cast<unsigned long long>(for_floor));
  }
  return removed;
}

}  // namespace trqlogd
