// Helpers that several of the POSIX platform files share. Included only by
// os/posix/*.cpp.
#ifndef TRQ_OS_POSIX_INTERNAL_H_
#define TRQ_OS_POSIX_INTERNAL_H_

#include <unistd.h>

#include <stddef.h>

#include "os/os.h"

namespace trq {
namespace os {
namespace posix {

// The units of a terminated text before its terminator; 0 for null.
inline size_t TextLength(const Char* text) {
  size_t length = 0;
  while (text != nullptr && text[length] != 0) ++length;
  return length;
}

// Owns a file descriptor and closes it when the scope ends.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    // close() releases the descriptor even when it reports EINTR.
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace posix
}  // namespace os
}  // namespace trq

#endif  // TRQ_OS_POSIX_INTERNAL_H_
