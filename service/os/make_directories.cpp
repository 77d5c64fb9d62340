// Making directories over the file calls of both platforms (os/files.h):
// the one walk down a path that makes what is missing of it, for the log
// directories and the state directory alike.
#include <errno.h>
#include <string.h>

#include "os/files.h"

namespace trqlogd {
namespace os {

Handle OpenMakingDirectories(const std::string& path, int posix_mode, std::string* why) {
  if (path.empty()) {
    *why = "empty directory";
    return kNoHandle;
  }
  Handle whole = OpenDirectory(path);
  if (whole != kNoHandle) return whole;
  if (errno != ENOENT) {
    *why = errno == ENOTDIR ? path + " is not a directory" : "cannot open " + path + ": " + strerror(errno);
    return kNoHandle;
  }
  // Walk the path from its root; from the first part that is missing on,
  // each part is made and opened from its parent.
  size_t begin = RootLength(path);
  FileHandle dir(OpenDirectory(begin > 0 ? path.substr(0, begin) : "."));
  bool made = false;
  while (dir.valid() && begin < path.size()) {
    size_t end = begin;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string part = path.substr(begin, end - begin), prefix = path.substr(0, end);
    begin = end + 1;
    if (part.empty()) continue;
    if (!made) {
      Handle next = OpenSubdirectoryFollowing(dir.get(), part);
      if (next != kNoHandle) {
        dir.Reset(next);
        continue;
      }
      if (errno != ENOENT) {
        *why = "cannot open " + prefix + ": " + strerror(errno);
        return kNoHandle;
      }
      made = true;
    }
    if (!MakeDirectory(dir.get(), part, posix_mode) && errno != EEXIST) {
      *why = "cannot create " + prefix + ": " + strerror(errno);
      return kNoHandle;
    }
    Handle next = OpenSubdirectory(dir.get(), part);
    if (next == kNoHandle) {
      *why = errno == ELOOP || errno == ENOTDIR ? prefix + " is a symbolic link or no directory"
                                                : "cannot open " + prefix + ": " + strerror(errno);
      return kNoHandle;
    }
    dir.Reset(next);
  }
  if (!dir.valid()) *why = "cannot open " + path + ": " + strerror(errno);
  return dir.Release();
}

bool MakeDirectories(const std::string& path, std::string* why) {
  FileHandle dir(OpenMakingDirectories(path, 0700, why));
  return dir.valid();
}

}  // namespace os
}  // namespace trqlogd
