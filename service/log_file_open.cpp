// LogFiles (log_files.h): which file a log writes to. Its own directory or
// the fallback, today's newest file continued or a new generation, and
// links never written through.
#include <errno.h>
#include <string.h>

#include "diag.h"
#include "log_directory.h"
#include "log_file_name.h"
#include "log_files.h"
#include "log_state.h"
#include "os/files.h"

namespace trqlogd {
namespace {

// While a log writes to the fallback directory, its own directory is tried
// again at this interval (and whenever a new file starts).
constexpr time_t kRetryInterval = 60;
// When neither the log's directory nor the fallback can be used, its lines
// are dropped (and counted) for this long before the next attempt.
constexpr time_t kFailedPause = 5;

bool EndsInLineEnd(os::Handle dir, const std::string& name, uint64_t size) {
  if (size == 0) return true;
  if (size < 2) return false;
  os::FileHandle file(os::OpenFile(dir, name, os::OpenMode::kRead));
  char tail[2];
  return file.valid() && os::ReadAt(file.get(), tail, 2, size - 2) == 2 && tail[0] == '\r' && tail[1] == '\n';
}

}  // namespace

os::Handle LogFiles::UseDirectory(Log& log, bool fallback) {
  std::string dir, why;
  os::Handle handle = os::kNoHandle;
  if (fallback) {
    dir = settings_.fallback_dir + "/" + log.path_name;
    if ((handle = OpenLogDirectory(dir, &why)) == os::kNoHandle) {
      Error(Event::kLinesDropped, "log %s: the fallback directory cannot be used either: %s", log.name.c_str(),
            why.c_str());
      return os::kNoHandle;
    }
  } else {
    if (!resolver_(log.name, &dir, &why)) {
      Warning(Event::kFallback, "log %s: its directory cannot be resolved (%s); writing to %s/%s", log.name.c_str(),
              why.c_str(), settings_.fallback_dir.c_str(), log.path_name.c_str());
      return os::kNoHandle;
    }
    if ((handle = OpenLogDirectory(dir, &why)) == os::kNoHandle) {
      Warning(Event::kFallback, "log %s: directory %s cannot be used (%s); writing to %s/%s", log.name.c_str(),
              dir.c_str(), why.c_str(), settings_.fallback_dir.c_str(), log.path_name.c_str());
      return os::kNoHandle;
    }
  }
  if (log.fallback && !fallback) Info("log %s: writing to its directory %s again", log.name.c_str(), dir.c_str());
  log.dir = dir;
  NoteSet(log);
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
    Warning(Event::kFallback, "log %s: %s/%s is a symbolic link; it is not followed, writing to %s/%s",
            log.name.c_str(), dir.c_str(), file.c_str(), settings_.fallback_dir.c_str(), log.path_name.c_str());
  }
}

bool LogFiles::CurrentFileIsLink(const Log& log) const { return os::IsLink(log.dir, log.file); }

bool LogFiles::OpenIn(Log& log, bool fallback) {
  os::FileHandle dir(UseDirectory(log, fallback));
  if (!dir.valid()) return false;
  std::vector<LogFileEntry> files = ListLogFiles(dir.get(), log.path_name);
  if (log.reuse && !files.empty()) {
    switch (ContinueNewest(log, dir.get(), files.back())) {
      case Continued::kYes: return true;
      case Continued::kRefused: return false;
      case Continued::kNo: break;
    }
  }
  return CreateNextFile(log, dir.get(), files, fallback);
}

LogFiles::Continued LogFiles::ContinueNewest(Log& log, os::Handle dir, const LogFileEntry& newest) {
  // After a restart the newest file of today goes on, unless it is full or
  // its last line was left unfinished, or its name is not one this service
  // gives; then a new generation starts, one that the reader reads after
  // every file there.
  bool goes_on =
      newest.formatted && static_cast<uint32_t>(newest.date) == today_ &&
      (newest.link || (newest.size < settings_.max_file_size && EndsInLineEnd(dir, newest.name, newest.size)));
  if (!goes_on) return Continued::kNo;
  os::Handle file = newest.link ? os::kNoHandle : os::OpenFile(dir, newest.name, os::OpenMode::kAppend);
  if (file != os::kNoHandle) {
    EnterFile(log, file, newest.name, newest.generation, newest.size);
    return Continued::kYes;
  }
  // A link in its place (planted, or put there since it was listed) is
  // never written through.
  if (newest.link || errno == ELOOP) {
    RefuseLink(log, log.dir, newest.name);
    return Continued::kRefused;
  }
  return Continued::kNo;
}

bool LogFiles::CreateNextFile(Log& log, os::Handle dir, const std::vector<LogFileEntry>& files, bool fallback) {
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
    os::Handle file = os::OpenFile(dir, name, os::OpenMode::kCreateNew);
    if (file != os::kNoHandle) {
      EnterFile(log, file, name, generation, 0);
      RetainAfterNewFile(log, dir);
      return true;
    }
    if (errno != EEXIST) {
      if (fallback) {
        Error("log %s: cannot create %s: %s", log.name.c_str(), path.c_str(), strerror(errno));
      } else {
        Warning(Event::kFallback, "log %s: cannot create %s (%s); writing to %s/%s", log.name.c_str(), path.c_str(),
                strerror(errno), settings_.fallback_dir.c_str(), log.path_name.c_str());
      }
      return false;
    }
  }
  return false;
}

void LogFiles::EnterFile(Log& log, os::Handle file, const std::string& name, int32_t generation, uint64_t size) {
  log.handle = file;
  log.file = name;
  log.generation = generation;
  log.date = today_;
  log.size = size;
}

bool LogFiles::OpenIfDue(Log& log) {
  bool open = log.handle != os::kNoHandle;
  if (open && log.date == today_ && !(log.fallback && now_ >= log.retry_at)) return true;
  // A retry of the log's own directory on the same day may go on with
  // that directory's newest file.
  if ((open || log.parked) && log.date == today_) log.reuse = true;
  if (open) Rotate(log);
  return Open(log);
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
  if (!ok)
    Error(Event::kLinesDropped, "log %s: lines are dropped for %d seconds", log.name.c_str(),
          static_cast<int>(kFailedPause));
  return ok;
}

}  // namespace trqlogd
