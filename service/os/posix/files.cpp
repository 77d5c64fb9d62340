// The service's file calls with POSIX (os/files.h): descriptors, *at calls
// relative to a directory descriptor, O_NOFOLLOW for every name in a
// directory; the calls by path open and close the file within the call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "internal.h"
#include "os/files.h"

namespace trqlogd {
namespace os {
namespace {

// Does the service's file work on POSIX descriptors: opening, listing, reading, writing, renaming
// and replacing. Calls that take a directory handle look the name up from that descriptor, so they
// keep to the same directory even if its path is renamed meanwhile. RenameReplacing, SyncData,
// GetSpace, WriteAll and RemoveFile go through the shared `pieces` table, which file_pieces()
// hands out for change; the other calls go to the system directly. Where a call takes `why`, it
// leaves the reason there as text.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool RealRenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return renameat(Fd(dir), from.c_str(), Fd(dir), to.c_str()) == 0;
}

bool RealSyncData(Handle file) { return fdatasync(Fd(file)) == 0; }

// Defined with WriteAll, which it is.
bool RealWriteAll(Handle file, const char* data, size_t size);

bool RealRemoveFile(Handle dir, const std::string& name) { return unlinkat(Fd(dir), name.c_str(), 0) == 0; }

bool RealGetSpace(Handle dir, Space* space) {
  struct statvfs fs;
  struct stat st;
  if (fstatvfs(Fd(dir), &fs) != 0 || fstat(Fd(dir), &st) != 0) return false;
  // f_bavail, not f_bfree: the blocks kept for root are no room for the
  // service's files.
  space->free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // f_blocks counts in units of f_frsize as well: 1000 blocks of 4096 give 4096000 bytes. The cast
  // comes first, so that the product is made in 64 bits.
  space->total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  space->volume = static_cast<uint64_t>(st.st_dev);
  return true;
}

// The directory that WriteAtomically syncs after its rename: `state` gives `.`, `/state` gives `/`
// and `/var/state` gives `/var`.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr FilePieces kRealPieces = {RealRenameReplacing, RealSyncData, RealGetSpace, RealWriteAll, RealRemoveFile};
// Starts as a copy of the real calls. An entry changed through file_pieces() holds for the whole
// process from the next call on; kRealPieces stays as it is, to restore from. No lock guards the
// table, so it must not be changed while another thread makes file calls.
FilePieces pieces = kRealPieces;

}  // namespace

FilePieces& file_pieces() { return pieces; }
const FilePieces& real_file_pieces() { return kRealPieces; }

void Close(Handle handle) {
  if (handle >= 0) close(Fd(handle));
}

bool IsSeparator(char c) { return c == '/'; }

// `/a/b` gives 1, so that a walk opens `/` and takes `a` as its first part; `a/b` gives 0, and
// OpenMakingDirectories starts at `.` instead.
size_t RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

Handle OpenDirectory(const std::string& path) { return open(path.c_str(), kDirectoryFlags); }

// Refuses a symbolic link even when it leads to a directory. OpenMakingDirectories opens the parts
// it makes with this call, so a link put in the place of a new part ends the walk.
Handle OpenSubdirectory(Handle dir, const std::string& name) {
  return openat(Fd(dir), name.c_str(), kDirectoryFlags | O_NOFOLLOW);
}

// Accepts a link to a directory, which OpenMakingDirectories allows for those parts of a path that
// were there before it.
Handle OpenSubdirectoryFollowing(Handle dir, const std::string& name) {
  return openat(Fd(dir), name.c_str(), kDirectoryFlags);
}

bool MakeDirectory(Handle dir, const std::string& name, int posix_mode) {
  return mkdirat(Fd(dir), name.c_str(), static_cast<mode_t>(posix_mode)) == 0;
}

bool ListDirectory(Handle dir, const std::function<bool(const std::string& name)>& wanted,
                   std::vector<DirEntry>* entries) {
  // The listing reads through a descriptor of its own: closedir closes it.
  int own = openat(Fd(dir), ".", kDirectoryFlags);
  DIR* d = own < 0 ? nullptr : fdopendir(own);
  if (d == nullptr) {
    // fdopendir takes the descriptor over only when it succeeds; after a failure it is still ours
    // to close.
    if (own >= 0) close(own);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!wanted(name)) continue;
    struct stat st;
    // An entry that cannot be examined, such as one removed since readdir named it, is left out
    // and does not fail the listing.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are listed with the size and time of the link itself, and marked by `link`;
    // directories, FIFOs, sockets and devices are left out.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    DirEntry entry;
    entry.name = std::move(name);
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.modified = static_cast<int64_t>(st.st_mtime);
    entry.link = S_ISLNK(st.st_mode);
    entries->push_back(std::move(entry));
  }
  closedir(d);
  return true;
}

Handle OpenFile(Handle dir, const std::string& name, OpenMode mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kAppend: flags |= O_WRONLY | O_APPEND; break;
    // O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so success means
    // that this call made the file.
    case OpenMode::kCreateNew: flags |= O_WRONLY | O_APPEND | O_CREAT | O_EXCL; break;
  }
  // The 0644 counts only with O_CREAT, thus for kCreateNew, and the process's umask still takes
  // bits from it.
  return openat(Fd(dir), name.c_str(), flags, 0644);
}

bool RemoveFile(Handle dir, const std::string& name) { return pieces.remove_file(dir, name); }

bool GetSpace(Handle dir, Space* space) { return pieces.get_space(dir, space); }

bool RenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return pieces.rename_replacing(dir, from, to);
}

bool IsLink(const std::string& path_dir, const std::string& name) {
  char path[PATH_MAX];
  int length = snprintf(path, sizeof path, "%s/%s", path_dir.c_str(), name.c_str());
  struct stat st;
  // snprintf returns the length it needed, not the length it wrote: a path that did not fit was
  // cut and could name another file, so it is answered with false before lstat sees it.
  return length > 0 && static_cast<size_t>(length) < sizeof path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void SyncDirectory(Handle dir) { fsync(Fd(dir)); }

bool MayBeInUse(int) { return false; }

long Read(Handle file, char* buffer, size_t size) {
  ssize_t n;
  while ((n = read(Fd(file), buffer, size)) < 0 && errno == EINTR) {
  }
  return static_cast<long>(n);
}

long ReadAt(Handle file, char* buffer, size_t size, uint64_t offset) {
  return static_cast<long>(pread(Fd(file), buffer, size, static_cast<off_t>(offset)));
}

namespace {

// write may take only a part: when it takes 60 of 100 bytes, `data` moves on by 60 and 40 are left
// for the next round. After a failure the bytes already taken stay in the file.
bool RealWriteAll(Handle file, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(Fd(file), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno. One is set here so that the caller finds a reason, and
      // returning keeps the loop from spinning.
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAll(Handle file, const char* data, size_t size) { return pieces.write_all(file, data, size); }

bool GetSize(Handle file, uint64_t* size, bool* regular) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  *regular = S_ISREG(st.st_mode);
  return true;
}

bool Truncate(Handle file, uint64_t size) { return ftruncate(Fd(file), static_cast<off_t>(size)) == 0; }

bool SyncData(Handle file) { return pieces.sync_data(file); }

bool SyncFile(Handle file) { return fsync(Fd(file)) == 0; }

// ---- Files by path -------------------------------------------------------------------

long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why) {
  // No file reaches past what off_t counts: a larger offset (a damaged
  // position) is past the end, not an invalid argument for ever.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (offset >= kMaxOffset) return 0;
  // Keeps offset + got within off_t for each pread: an offset 5 below the maximum with a capacity
  // of 10 reads at most 5 bytes.
  if (capacity > kMaxOffset - offset) capacity = static_cast<size_t>(kMaxOffset - offset);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = ErrnoText(path.c_str());
    return -1;
  }
  size_t got = 0;
  while (got < capacity) {
    ssize_t n = pread(fd, buffer + got, capacity - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText(path.c_str());
      close(fd);
      return -1;
    }
    // The end of the file is no error: the count returned is then smaller than `capacity`, and 0
    // when the offset is at or past the end.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as no regular file and gets no size.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why) {
  *missing = false;
  content->clear();
  // Without O_NOFOLLOW this reads through a symbolic link, unlike ReadAt by path and
  // ReadStateFile.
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
    // Kept before the text is built, since the calls made for it may change errno and the choices
    // below need the value from open.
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
    return StateRead::kUnreadable;
  }
  struct stat st;
  StateRead result = StateRead::kRead;
  // Examines the open descriptor, not the path again, so that the file judged is the file read
  // below.
  if (fstat(fd, &st) != 0) {
    *why = ErrnoText(path.c_str());
    result = StateRead::kUnreadable;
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
    // With max_bytes 10 and 8 bytes held, room is 3, and an eleventh byte proves the file too
    // large. Room is at least 1 on each round, because content past the bound ends the loop; so a
    // read of 0 can only mean the end of the file.
    const size_t room = max_bytes + 1 - content->size();
    ssize_t n = read(fd, piece, room < sizeof piece ? room : sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = ErrnoText(path.c_str());
      result = StateRead::kUnreadable;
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
  // A refused or half-read file leaves nothing in `content` that could be taken for a state.
  if (result != StateRead::kRead) content->clear();
  return result;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: checked first, then renamed.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      // lstat succeeded and no rename was tried, so errno would still hold the missing flag's
      // error; EEXIST makes the reason below name the real obstacle.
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
  // The temporary file lies beside the target because rename works only within one file system.
  // Calls for the same path share this name, so they must not overlap.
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
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose bytes never reached the disk.
  bool ok = done == content.size() && (!durable || fsync(fd) == 0);
  if (!ok) *why = ErrnoText(temp.c_str());
  // close can still report a failed write. It runs in either case, but its error becomes the
  // reason only when nothing failed before it.
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = ErrnoText(temp.c_str());
  }
  // rename swaps the file in one step: whoever opens `path` gets the old content or the new, not a
  // mixture.
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = ErrnoText(path.c_str());
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The new name is itself an entry in the directory, which needs its own fsync to last through a
  // power loss. The file is already in place by now, so the result no longer depends on this.
  int dir = durable ? open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace os
}  // namespace trqlogd
