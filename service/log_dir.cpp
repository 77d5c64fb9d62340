#include "log_dir.h"

#include <errno.h>
#include <string.h>

namespace trqlogd {

void FileHandle::Reset(sys::Handle handle) {
  sys::Close(handle_);
  handle_ = handle;
}

sys::Handle OpenLogDirectory(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "empty directory";
    return sys::kNoHandle;
  }
  sys::Handle whole = sys::OpenDirectory(path);
  if (whole != sys::kNoHandle) return whole;
  if (errno != ENOENT) {
    *why = errno == ENOTDIR ? path + " is not a directory" : "cannot open " + path + ": " + strerror(errno);
    return sys::kNoHandle;
  }
  // Walk the path from its root; from the first part that is missing on,
  // each part is made and opened from its parent.
  size_t begin = sys::RootLength(path);
  FileHandle dir(sys::OpenDirectory(begin > 0 ? path.substr(0, begin) : "."));
  bool made = false;
  while (dir.valid() && begin < path.size()) {
    size_t end = begin;
    while (end < path.size() && !sys::IsSeparator(path[end])) ++end;
    std::string part = path.substr(begin, end - begin), prefix = path.substr(0, end);
    begin = end + 1;
    if (part.empty()) continue;
    if (!made) {
      sys::Handle next = sys::OpenSubdirectoryFollowing(dir.get(), part);
      if (next != sys::kNoHandle) {
        dir.Reset(next);
        continue;
      }
      if (errno != ENOENT) {
        *why = "cannot open " + prefix + ": " + strerror(errno);
        return sys::kNoHandle;
      }
      made = true;
    }
    if (!sys::MakeDirectory(dir.get(), part) && errno != EEXIST) {
      *why = "cannot create " + prefix + ": " + strerror(errno);
      return sys::kNoHandle;
    }
    sys::Handle next = sys::OpenSubdirectory(dir.get(), part);
    if (next == sys::kNoHandle) {
      *why = errno == ELOOP || errno == ENOTDIR ? prefix + " is a symbolic link or no directory"
                                                : "cannot open " + prefix + ": " + strerror(errno);
      return sys::kNoHandle;
    }
    dir.Reset(next);
  }
  if (!dir.valid()) *why = "cannot open " + path + ": " + strerror(errno);
  return dir.Release();
}

}  // namespace trqlogd
