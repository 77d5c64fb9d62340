#include "log_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trqlogd {

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OpenLogDirectory(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "empty directory";
    return -1;
  }
  const int kDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = open(path.c_str(), kDirectory);
  if (fd >= 0) return fd;
  if (errno != ENOENT) {
    *why = errno == ENOTDIR ? path + " is not a directory" : "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  // Walk the path from its start; from the first part that is missing on,
  // each part is made and opened from its parent.
  Fd dir(open(path[0] == '/' ? "/" : ".", kDirectory));
  bool made = false;
  size_t begin = 0;
  while (dir.get() >= 0 && begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(begin, end - begin), prefix = path.substr(0, end);
    begin = end + 1;
    if (part.empty()) continue;
    if (!made) {
      int next = openat(dir.get(), part.c_str(), kDirectory);
      if (next >= 0) {
        dir.Reset(next);
        continue;
      }
      if (errno != ENOENT) {
        *why = "cannot open " + prefix + ": " + strerror(errno);
        return -1;
      }
      made = true;
    }
    if (mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot create " + prefix + ": " + strerror(errno);
      return -1;
    }
    int next = openat(dir.get(), part.c_str(), kDirectory | O_NOFOLLOW);
    if (next < 0) {
      *why = errno == ELOOP || errno == ENOTDIR ? prefix + " is a symbolic link or no directory"
                                                : "cannot open " + prefix + ": " + strerror(errno);
      return -1;
    }
    dir.Reset(next);
  }
  if (dir.get() < 0) *why = "cannot open " + path + ": " + strerror(errno);
  return dir.Release();
}

int OpenInDirectory(int dir_fd, const std::string& name, int flags) {
  return openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace trqlogd
