// The forwarder's seam with POSIX calls (fwd_os.h).
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "fwd_os.h"

namespace trqlogd {
namespace forward {
namespace fos {
namespace {

// Reads errno, so call it before close, unlink or anything else that may overwrite the error.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Waits for `events` on `fd`: 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // 1 also covers an error or a hang-up on `fd`, which poll reports unasked; the caller's next
    // call on the socket then tells which it was.
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a directory.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string HostName() {
  // One byte is held back and the array starts zeroed, so a name that gethostname cuts off still
  // ends in a zero.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "-";
  return name;
}

int64_t MonotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened before multiplying, so a 32-bit time_t cannot overflow. Fractions are cut: 5 s and
  // 250,999,999 ns give 5250.
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

int64_t WallMs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why) {
  // No file reaches past what off_t counts: a larger offset (a damaged
  // position) is past the end, not an invalid argument for ever.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (offset >= kMaxOffset) return 0;
  // Keeps offset + got within off_t: an offset 10 below the maximum with a capacity of 4096 reads
  // at most 10 bytes.
  if (capacity > kMaxOffset - offset) capacity = static_cast<size_t>(kMaxOffset - offset);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = ErrnoText(path.c_str());
    return -1;
  }
  size_t got = 0;
  // pread may return less than asked, so it is repeated until the buffer is full or the file ends.
  // A result below `capacity` therefore means that the end was reached.
  while (got < capacity) {
    ssize_t n = pread(fd, buffer + got, capacity - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText(path.c_str());
      close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  // lstat looks at a link itself, so a link is refused here just as O_NOFOLLOW refuses it in
  // ReadAt.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why) {
  *missing = false;
  // Cleared first, so old content never mixes with new. After a failed read it may hold the part
  // read so far, so use it only when the result is true.
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    *why = ErrnoText(path.c_str());
    return false;
  }
  char piece[65536];
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText(path.c_str());
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(piece, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

StateRead ReadStateFile(const std::string& path, size_t max_bytes, std::string* content, std::string* why) {
  content->clear();
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a
  // writer; O_NOFOLLOW: a link is refused (ELOOP), never followed.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Kept aside because building the message may change errno, and the cases below depend on it.
    const int error = errno;
    *why = ErrnoText(path.c_str());
    if (error == ENOENT) return StateRead::kMissing;
    if (error == ELOOP) {
      *why = path + " is a symbolic link";
      return StateRead::kNotAFile;
    }
    if (error == ENXIO || error == ENODEV) {  // a socket, or a device without its driver
      *why = path + " is not a regular file";
      return StateRead::kNotAFile;
    }
    return StateRead::kFailed;
  }
  struct stat st;
  StateRead result = StateRead::kRead;
  if (fstat(fd, &st) != 0) {
    *why = ErrnoText(path.c_str());
    result = StateRead::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    *why = path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file");
    result = StateRead::kNotAFile;
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    *why = path + " holds " + std::to_string(st.st_size) + " bytes, more than " + std::to_string(max_bytes);
    result = StateRead::kTooLarge;
  }
  // Read up to one byte past the bound: a file that grew since fstat is
  // refused as well, and no more than that is ever held.
  char piece[65536];
  while (result == StateRead::kRead) {
    // With a bound of 100, the first read asks for at most 101 bytes. After exactly 100, one more
    // byte is asked for: end of file means kRead, a byte means kTooLarge. Room never reaches 0
    // here, because the loop ends once the content passes the bound.
    const size_t room = max_bytes + 1 - content->size();
    ssize_t n = read(fd, piece, room < sizeof piece ? room : sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText(path.c_str());
      result = StateRead::kFailed;
    } else if (n == 0) {
      break;
    } else {
      content->append(piece, static_cast<size_t>(n));
      if (content->size() > max_bytes) {
        *why = path + " holds more than " + std::to_string(max_bytes) + " bytes";
        result = StateRead::kTooLarge;
      }
    }
  }
  close(fd);
  // A caller never sees part of a file: content is non-empty only with kRead.
  if (result != StateRead::kRead) content->clear();
  return result;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: checked first, then renamed.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      // Gives the same error that renameat2 reports for a taken name, so callers get one message
      // either way. lstat also finds a dangling link, which counts as taken.
      errno = EEXIST;
    } else if (rename(from.c_str(), to.c_str()) == 0) {
      return true;
    }
  }
  *why = ErrnoText(to.c_str());
  return false;
}

bool WriteAtomically(const std::string& path, const std::string& content, std::string* why, int posix_mode,
                     Durability durability) {
  // Beside `path`, so the rename stays within one file system and can replace the file in one
  // step. Writers of the same path share this name and must not run at the same time.
  std::string temp = path + ".tmp";
  // A temporary file left by a crash is made afresh, so that it takes the
  // mode asked for now.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(posix_mode));
  if (fd < 0) {
    *why = ErrnoText(temp.c_str());
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  const bool durable = durability == Durability::kDurable;
  // The flush comes before the rename: otherwise a power cut could leave the new name in place
  // with its data not yet on disk.
  bool ok = done == content.size() && (!durable || fsync(fd) == 0);
  if (!ok) *why = ErrnoText(temp.c_str());
  // The descriptor is closed in every case, but its error is reported only when nothing failed
  // before, so the first cause stays in `why`.
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = ErrnoText(temp.c_str());
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = ErrnoText(path.c_str());
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename is an entry in the directory, which fsync of the file does not cover; the directory
  // is flushed separately. By now the new file is in place, so the result stays true whatever
  // happens here.
  int dir = durable ? open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool MakeDirectories(const std::string& path, std::string* why) {
  // Makes one level per round: "/a/b" tries "/a" at 2 and "/a/b" at 4. Starting at 1 skips the
  // root, and the round at path.size() makes the last part.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = ErrnoText(part.c_str());
      return false;
    }
  }
  struct stat st;
  // EEXIST was accepted above even where a plain file has the name, so the end result is checked
  // here. stat follows links, so a link to a directory will do. An empty path makes nothing and
  // fails here.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = path + " is not a directory";
    return false;
  }
  return true;
}

Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *why = "cannot resolve " + host + ": " + gai_strerror(rc);
    return kNoSocket;
  }
  *why = "no address for " + host;
  int fd = -1;
  // Stops at the first address that connects. If none does, `why` tells about the last one tried.
  // The text may also be set on success, so only the returned socket decides.
  for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking for its whole life: connect can then be given a time limit, and SendAll and
    // Receive rely on EAGAIN to know when to wait.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      *why = ErrnoText("socket");
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        socklen_t length = sizeof err;
        // Being writable only means that the attempt is over; SO_ERROR tells how it ended, with 0
        // for connected. A failed wait is reported as a timeout too.
        err = WaitFor(fd, POLLOUT, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0
                  ? err
                  : ETIMEDOUT;
      }
    }
    if (err == 0) {
      // Messages go out as soon as they are written: RELP waits for the
      // answer to each, and Nagle's algorithm would hold the next one back.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (err != 0) {
      *why = "connect to " + host + ":" + service + ": " + strerror(err);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool SendAll(Socket s, const char* data, size_t length, int timeout_ms, std::string* why) {
  int fd = static_cast<int>(s);
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would by default
    // end the whole process.
    ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitFor(fd, POLLOUT, timeout_ms);
      if (ready == 1) continue;
      *why = ready == 0 ? "the collector takes nothing (send timed out)" : ErrnoText("poll");
      // Part of `data` may already be on its way, so after false the stream may stand in the
      // middle of a message and cannot carry another one.
      return false;
    }
    *why = ErrnoText("send");
    return false;
  }
  return true;
}

long Receive(Socket s, char* buffer, size_t capacity, int timeout_ms, std::string* why) {
  int fd = static_cast<int>(s);
  int ready = WaitFor(fd, POLLIN, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) {
    *why = ErrnoText("poll");
    return kFailed;
  }
  for (;;) {
    ssize_t n = recv(fd, buffer, capacity, 0);
    // 0 means that the peer closed, and comes only after the bytes it sent before are read.
    // `capacity` must be above 0, or an empty read would look like a close.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // poll can report a socket ready that then has nothing to read. That counts as no bytes yet,
    // so kTimedOut may come before the time is up.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimedOut;
    *why = ErrnoText("recv");
    return kFailed;
  }
}

bool Unacknowledged(Socket s, uint64_t written, uint64_t* held, std::string* why) {
  int fd = static_cast<int>(s);
  // After a reset the queue count is no longer about a live peer: the
  // state is checked first.
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    *why = ErrnoText("TCP_INFO");
    return false;
  }
  // Also covers a peer that closed only its own side (CLOSE_WAIT), not just a reset.
  if (info.tcpi_state != TCP_ESTABLISHED) {
    *why = "the connection to the collector is no longer established";
    return false;
  }
  // Bytes written and not yet acknowledged by the peer, sent or not.
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
    *why = ErrnoText("SIOCOUTQ");
    return false;
  }
  *held = std::min<uint64_t>(written, static_cast<uint64_t>(queued > 0 ? queued : 0));
  return true;
}

void Close(Socket s) {
  // kNoSocket is accepted, so a caller may pass on the result of a failed Connect.
  if (s != kNoSocket) close(static_cast<int>(s));
}

}  // namespace fos
}  // namespace forward
}  // namespace trqlogd
