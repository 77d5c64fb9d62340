// The service's file calls with POSIX: descriptors, *at calls relative to a
// directory descriptor, O_NOFOLLOW for every name in a directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/files.h"

namespace trqlogd {
namespace sys {
namespace {

// Each call turns its Handle back into a descriptor and hands the work to the matching system
// call, whose errno reaches the caller unchanged. The open calls return the descriptor itself, and
// the -1 of a failed open is already kNoHandle. Renames and data flushes take a detour through the
// `pieces` table, so a replaced entry there changes what RenameReplacing and SyncData do.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int Fd(Handle handle) { return static_cast<int>(handle); }

bool RealRenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return renameat(Fd(dir), from.c_str(), Fd(dir), to.c_str()) == 0;
}

bool RealSyncData(Handle file) { return fdatasync(Fd(file)) == 0; }

constexpr FilePieces kRealPieces = {RealRenameReplacing, RealSyncData};
// The working copy that file_pieces() hands out for changing; kRealPieces stays constant, so the
// real entries can be put back from it.
FilePieces pieces = kRealPieces;

}  // namespace

FilePieces& file_pieces() { return pieces; }
const FilePieces& real_file_pieces() { return kRealPieces; }

void Close(Handle handle) {
  if (handle >= 0) close(Fd(handle));
}

bool IsSeparator(char c) { return c == '/'; }

size_t RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

Handle OpenDirectory(const std::string& path) { return open(path.c_str(), kDirectoryFlags); }

Handle OpenSubdirectory(Handle dir, const std::string& name) {
  // O_NOFOLLOW guards the last path component only, which is enough because `name` is a single
  // component.
  return openat(Fd(dir), name.c_str(), kDirectoryFlags | O_NOFOLLOW);
}

Handle OpenSubdirectoryFollowing(Handle dir, const std::string& name) {
  return openat(Fd(dir), name.c_str(), kDirectoryFlags);
}

bool MakeDirectory(Handle dir, const std::string& name) { return mkdirat(Fd(dir), name.c_str(), 0755) == 0; }

// Opening "." afresh, unlike dup, gives the listing its own read position, so each call starts at
// the first entry and leaves `dir` unmoved. Entries are appended; what `entries` already holds
// stays.
bool ListDirectory(Handle dir, const std::function<bool(const std::string& name)>& wanted,
                   std::vector<DirEntry>* entries) {
  // The listing reads through a descriptor of its own: closedir closes it.
  int own = openat(Fd(dir), ".", kDirectoryFlags);
  DIR* d = own < 0 ? nullptr : fdopendir(own);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds, so after a failure it must be
    // closed here.
    if (own >= 0) close(own);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!wanted(name)) continue;
    struct stat st;
    // Looks at the link itself, not its target. A name that vanished since readdir returned it is
    // skipped and does not fail the listing.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    DirEntry entry;
    entry.name = std::move(name);
    entry.size = static_cast<uint64_t>(st.st_size);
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
    // O_EXCL makes the check and the creation one step, so an existing file is never opened by
    // mistake.
    case OpenMode::kCreateNew: flags |= O_WRONLY | O_APPEND | O_CREAT | O_EXCL; break;
  }
  return openat(Fd(dir), name.c_str(), flags, 0644);
}

bool RemoveFile(Handle dir, const std::string& name) { return unlinkat(Fd(dir), name.c_str(), 0) == 0; }

bool RenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return pieces.rename_replacing(dir, from, to);
}

bool IsLink(const std::string& path_dir, const std::string& name) {
  char path[PATH_MAX];
  // snprintf returns the length the whole path needs, so a path cut to fit the buffer is noticed
  // below and never passed to lstat.
  int length = snprintf(path, sizeof path, "%s/%s", path_dir.c_str(), name.c_str());
  struct stat st;
  return length > 0 && static_cast<size_t>(length) < sizeof path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void SyncDirectory(Handle dir) { fsync(Fd(dir)); }

bool MayBeInUse(int) { return false; }

long Read(Handle file, char* buffer, size_t size) {
  ssize_t n;
  // A signal that arrives before any data was read yields EINTR; the read is simply repeated.
  while ((n = read(Fd(file), buffer, size)) < 0 && errno == EINTR) {
  }
  return static_cast<long>(n);
}

long ReadAt(Handle file, char* buffer, size_t size, uint64_t offset) {
  return static_cast<long>(pread(Fd(file), buffer, size, static_cast<off_t>(offset)));
}

// write may take less than asked: with 10 bytes to write and 4 taken, the next round starts at
// data + 4 with 6 left. On failure, part of the data may already be in the file.
bool WriteAll(Handle file, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(Fd(file), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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

}  // namespace sys
}  // namespace trqlogd
