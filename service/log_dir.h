// Opening the log directories and the files in them. Every file in a log's
// directory is opened relative to that directory and never through a
// symbolic link: someone who may write there must not make the service write
// or truncate a file elsewhere.
#ifndef TRQLOGD_LOG_DIR_H_
#define TRQLOGD_LOG_DIR_H_

#include <sys/types.h>

#include <string>

namespace trqlogd {

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// Opens the directory `path`, creating what is missing of it (as mkdir -p).
// The part that exists is opened as it is configured, links included; every
// directory made here is opened from its parent without following a link,
// so none can be swapped for one in between. -1 with `why` on failure.
int OpenLogDirectory(const std::string& path, std::string* why);

// Opens `name` in the directory `dir_fd` with `flags` (O_NOFOLLOW and
// O_CLOEXEC added): a symbolic link fails with ELOOP. With O_CREAT, pass
// O_EXCL as well where the file must be new.
int OpenInDirectory(int dir_fd, const std::string& name, int flags);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_DIR_H_
