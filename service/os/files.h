// The file calls of the log service: the one place where it meets the file
// system of its platform. os/posix/files.cpp implements this header with
// POSIX calls, os/win32/files.cpp with the Win32 API; os/make_directories.cpp
// makes directories over those calls for both. Nothing else in the service
// includes a system header for files.
//
// Two kinds of call: the log files' own, on handles of directories and
// files that stay open; and the forwarder's and the statistics', on paths
// (the state directory's files and the log files the forwarder reads),
// which open and close the file within the call and give their reason in
// `why` rather than in errno.
//
// Handles. A Handle names an open directory or an open file; kNoHandle is
// none. It is an integer so that this header needs no system header: a
// descriptor on POSIX, a pointer to the Windows side's own record (the
// kernel handle and the path it was opened by) on Windows. Each handle is
// closed once, with Close.
//
// Names. Paths and names are UTF-8; the Windows side converts them to UTF-16
// (os/utf8.h) and calls the wide API. A name passed with a directory handle
// is one component: it never holds a separator.
//
// Links. A "link" is a symbolic link on POSIX and any reparse point
// (symbolic link, junction, mount point) on Windows. The calls that take a
// directory handle and a name never follow a link in that name: opening one
// fails with ELOOP. On Windows an open directory handle is held without
// FILE_SHARE_DELETE, so that neither it nor a directory above it can be
// renamed while it is open; that makes a path below it name what the handle
// names.
//
// Sharing. On Windows every file is opened with FILE_SHARE_READ,
// FILE_SHARE_WRITE and FILE_SHARE_DELETE, so that the library's reader can
// open and map a log file while the service appends to it.
//
// Errors. Every call on handles that can fail returns false, kNoHandle or a
// negative count and leaves the reason in errno as a POSIX error number (the Windows
// side maps its error codes: ENOENT, EEXIST, EACCES, ENOTDIR, ENOSPC, ELOOP
// for a reparse point, EBUSY for a file that another process holds in a way
// that refuses the call, EIO for the rest). strerror gives its text.
//
// Unless a call says otherwise it is thread-safe for different handles, and
// a handle may be used by one thread at a time.
#ifndef TRQLOGD_OS_FILES_H_
#define TRQLOGD_OS_FILES_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace trqlogd {
namespace os {

using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

// Closes a directory or file handle. kNoHandle is ignored.
void Close(Handle handle);

// A directory or file handle that closes itself.
class FileHandle {
 public:
  explicit FileHandle(Handle handle = kNoHandle) : handle_(handle) {}
  ~FileHandle() { Reset(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  Handle get() const { return handle_; }
  bool valid() const { return handle_ != kNoHandle; }
  Handle Release() {
    Handle handle = handle_;
    handle_ = kNoHandle;
    return handle;
  }
  void Reset(Handle handle = kNoHandle) {
    Close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_;
};

// ---- Paths ------------------------------------------------------------------------

// True for a path separator of the platform: '/' on POSIX; '/' and '\' on
// Windows.
bool IsSeparator(char c);
// The length of the root at the start of `path` that a walk down the path
// starts from: 1 for "/" on POSIX; on Windows "C:/" (3), "//server/share/"
// (up to and including the separator after the share) or "/" (1). 0 for a
// relative path.
size_t RootLength(const std::string& path);

// ---- Directories ------------------------------------------------------------------

// Opens the directory `path` as it is configured, links in it followed.
// ENOENT when it is missing, ENOTDIR when it is no directory.
Handle OpenDirectory(const std::string& path);
// Opens the directory `name` in `dir`, never through a link: ELOOP or
// ENOTDIR when `name` is a link, ENOTDIR when it is no directory.
Handle OpenSubdirectory(Handle dir, const std::string& name);
// Opens the directory `name` in `dir` and follows a link there, as a
// configured path is followed.
Handle OpenSubdirectoryFollowing(Handle dir, const std::string& name);
// Creates the directory `name` in `dir` (with `posix_mode` on POSIX, before
// the umask; Windows has no mode bits). EEXIST when something by that name
// is there.
bool MakeDirectory(Handle dir, const std::string& name, int posix_mode = 0755);

// Opens the directory `path`, creating what is missing of it (as mkdir -p,
// each with `posix_mode`). The part that exists is opened as it is
// configured, links included; every directory made here is opened from its
// parent without following a link, so none can be swapped for one in
// between, and a link met after the first directory made is refused.
// kNoHandle with `why` on failure (os/make_directories.cpp).
Handle OpenMakingDirectories(const std::string& path, int posix_mode, std::string* why);
// The same for a directory that is not kept open: the state directory,
// whose directories are made with mode 0700.
bool MakeDirectories(const std::string& path, std::string* why);

// A regular file or a link in a directory.
struct DirEntry {
  std::string name;
  uint64_t size = 0;  // of a link: its own, not what it names
  int64_t modified = 0;  // its last write, in seconds since 1970 (UTC)
  bool link = false;
};
// The regular files and links in `dir` whose names `wanted` accepts (asked
// before anything else is looked up about a name). Directories and other
// kinds are left out; a link is listed, never opened. False when the
// directory cannot be read.
bool ListDirectory(Handle dir, const std::function<bool(const std::string& name)>& wanted,
                   std::vector<DirEntry>* entries);

// The space of the file system that holds the directory `dir`.
struct Space {
  uint64_t free = 0;    // bytes that the service may still write
  uint64_t total = 0;   // the file system's size
  uint64_t volume = 0;  // the same for two directories on one file system
};
// Fills `space`; false when the system cannot tell.
bool GetSpace(Handle dir, Space* space);

// ---- Files in a directory -----------------------------------------------------------

enum class OpenMode {
  kRead,       // read from the start
  kAppend,     // write at the end; the file must exist
  kCreateNew,  // as kAppend, a new file: EEXIST when the name is taken
};
// Opens the file `name` in `dir`, never through a link (ELOOP), with mode
// 0644 on POSIX when it is created.
Handle OpenFile(Handle dir, const std::string& name, OpenMode mode);
// Removes the file `name` from `dir` (a link itself, not what it names).
bool RemoveFile(Handle dir, const std::string& name);
// Gives the file `from` in `dir` the name `to` in the same directory,
// replacing a file by that name in one step. On Windows the replace is
// refused (EBUSY or EACCES) while another process holds `to` open without
// sharing its deletion, or has it mapped.
bool RenameReplacing(Handle dir, const std::string& from, const std::string& to);
// True when `path_dir`/`name` is a link now. Asked before every write, so it
// allocates nothing.
bool IsLink(const std::string& path_dir, const std::string& name);
// Flushes what was written in `dir` (the names in it) to the disk, where the
// platform can; does nothing on Windows, which keeps its directories itself.
void SyncDirectory(Handle dir);
// True where RenameReplacing refuses to replace a file that this process
// itself holds open (Windows, whatever the sharing): the caller closes its
// own handles of the file first.
#if defined(_WIN32)
constexpr bool kReplaceNeedsFileClosed = true;
#else
constexpr bool kReplaceNeedsFileClosed = false;
#endif
// True when a failure of RenameReplacing with this errno may be another
// process holding the file for a while (a reader's view on Windows): worth
// trying again later. Always false on POSIX, where a rename is never refused
// for a file in use.
bool MayBeInUse(int error);

// ---- Open files --------------------------------------------------------------------

// Reads up to `size` bytes at the file's position: their count, 0 at the
// end, below 0 on failure.
long Read(Handle file, char* buffer, size_t size);
// Reads up to `size` bytes at `offset`, leaving the position as it is.
long ReadAt(Handle file, char* buffer, size_t size, uint64_t offset);
// Writes all `size` bytes at the end of the file (ENOSPC when the system
// takes none).
bool WriteAll(Handle file, const char* data, size_t size);
// The file's size, and whether it is a regular file.
bool GetSize(Handle file, uint64_t* size, bool* regular);
// Cuts the file to `size` bytes.
bool Truncate(Handle file, uint64_t size);
// Flushes the file's data to the disk (fdatasync on POSIX).
bool SyncData(Handle file);
// Flushes the file's data and its metadata (fsync on POSIX).
bool SyncFile(Handle file);

// ---- Files by path -------------------------------------------------------------------

// Reads up to `capacity` bytes at `offset` of the file at `path`: the bytes
// read (0 at or past the end), or -1 when the file cannot be read (then
// `why`). The file is opened and closed again: the service may rewrite or
// remove it at any time, and no descriptor of ours keeps an old copy alive.
long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why);
// The file's size; false when it cannot be read.
bool FileSize(const std::string& path, uint64_t* size);
// The whole file; false (with `why`) when it cannot be read, `*missing` true
// when it is not there.
bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why);
// How a file of the state directory was read.
enum class StateRead {
  kRead,        // `content` holds the whole file
  kMissing,     // nothing is at the path
  kNotAFile,    // a link, a directory, a FIFO or a device stands there (`why`
                // says which): it is not ours
  kTooLarge,    // a regular file larger than the bound: not ours either
  kUnreadable,  // a regular file that cannot be read now (`why`)
};
// Reads a file of the state directory, which whoever may write there can
// replace: the path is opened without following a link (a reparse point on
// Windows) and without waiting for a writer (a FIFO), and the opened file
// itself is checked to be a regular file of at most `max_bytes`; nothing
// more than that is ever read.
StateRead ReadStateFile(const std::string& path, size_t max_bytes, std::string* content, std::string* why);
// Renames `from` to `to` (no file at `to` is replaced); false with `why`.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why);
// Writes `content` to a temporary file beside `path` and renames it over
// `path`: the file at `path` is always either the old or the new content,
// whole. kDurable also flushes the file and the rename to disk before it
// returns (positions must survive a power cut); kReplaceOnly leaves that
// to the system, for a file rewritten often by a thread that must not wait
// for the disk (the statistics). `posix_mode`: the mode of a file made on
// POSIX (before the umask); Windows has no mode bits.
enum class Durability { kDurable, kReplaceOnly };
bool WriteAtomically(const std::string& path, const std::string& content, std::string* why, int posix_mode = 0600,
                     Durability durability = Durability::kDurable);

// ---- Replaceable pieces -------------------------------------------------------------
// The calls that tests make fail on demand, reached through one table that
// starts out with the real implementations (see os/os.h for the rules of
// such tables). Only tests change it, and only while no other thread uses
// the service's files.
struct FilePieces {
  bool (*rename_replacing)(Handle dir, const std::string& from, const std::string& to);
  bool (*sync_data)(Handle file);
  bool (*get_space)(Handle dir, Space* space);
  bool (*write_all)(Handle file, const char* data, size_t size);
  bool (*remove_file)(Handle dir, const std::string& name);
};
FilePieces& file_pieces();
const FilePieces& real_file_pieces();

}  // namespace os
}  // namespace trqlogd

#endif  // TRQLOGD_OS_FILES_H_
