// The service's file calls with the Win32 API (os/files.h). A Handle points
// to an Object: the kernel handle and the wide path it was opened by. Win32
// has no call that opens a name relative to a directory handle, so a name
// in a directory is opened by the directory's path and the name; the
// directory's handle, held without FILE_SHARE_DELETE, keeps that path
// naming the same directory (Windows refuses to rename or remove a
// directory that is open so, or one above it). A name is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused (ELOOP) when it turns out to be
// a reparse point. The calls by path open the file with every sharing mode,
// so that the service may append to, rewrite, rename or remove a file while
// the forwarder reads it, and close it before they return.
#include <errno.h>

#include "internal.h"
#include "os/files.h"

namespace trqlogd {
namespace os {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Directories: open to others, but never renamed or removed under us.
constexpr DWORD kShareDirectory = FILE_SHARE_READ | FILE_SHARE_WRITE;

struct Object {
  HANDLE handle;
  std::wstring path;  // without a trailing separator
};

Object* Get(Handle handle) { return reinterpret_cast<Object*>(handle); }

std::wstring Join(Handle dir, const std::string& name) { return Get(dir)->path + L"\\" + Wide(name); }

int ErrnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
  }
}

// Sets errno from the thread's last Win32 error; returns `result`.
template <typename T>
T Fail(T result) {
  errno = ErrnoFromWin32(GetLastError());
  return result;
}

Handle Wrap(HANDLE handle, std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') && path[path.size() - 2] != L':') {
    path.pop_back();
  }
  return reinterpret_cast<Handle>(new Object{handle, std::move(path)});
}

// Opens `path` with FILE_FLAG_OPEN_REPARSE_POINT unless `follow`, and checks
// what it found: a reparse point (ELOOP), a directory where a file is asked
// for or the other way round (ENOTDIR / EISDIR).
Handle OpenChecked(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, bool directory,
                   bool follow) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (directory) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(kNoHandle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    int error = ErrnoFromWin32(GetLastError());
    CloseHandle(h);
    errno = error;
    return kNoHandle;
  }
  int refusal = 0;
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refusal = ELOOP;
  } else if (directory != ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    refusal = directory ? ENOTDIR : EISDIR;
  }
  if (refusal != 0) {
    CloseHandle(h);
    errno = refusal;
    return kNoHandle;
  }
  return Wrap(h, path);
}

Handle OpenDirectoryPath(const std::wstring& path, bool follow) {
  return OpenChecked(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareDirectory, OPEN_EXISTING, true, follow);
}

bool RealRenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  if (MoveFileExW(Join(dir, from).c_str(), Join(dir, to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  return Fail(false);
}

bool RealSyncData(Handle file) { return FlushFileBuffers(Get(file)->handle) ? true : Fail(false); }

// Defined with WriteAll, which it is.
bool RealWriteAll(Handle file, const char* data, size_t size);

bool RealRemoveFile(Handle dir, const std::string& name) {
  return DeleteFileW(Join(dir, name).c_str()) ? true : Fail(false);
}

bool RealGetSpace(Handle dir, Space* space) {
  std::wstring path = Get(dir)->path;
  // A share's root is only taken with its final separator.
  if (path.empty() || path.back() != L'\\') path += L'\\';
  ULARGE_INTEGER available, total;
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, &total, nullptr)) return Fail(false);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Get(dir)->handle, &info)) return Fail(false);
  // The bytes free to this account (its quota), as a write meets them.
  space->free = available.QuadPart;
  space->total = total.QuadPart;
  space->volume = info.dwVolumeSerialNumber;
  return true;
}

constexpr FilePieces kRealPieces = {RealRenameReplacing, RealSyncData, RealGetSpace, RealWriteAll, RealRemoveFile};
FilePieces pieces = kRealPieces;

// Opens an existing file for reading, shared with every writer, without
// following a reparse point (a link planted in the log directory).
HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

FilePieces& file_pieces() { return pieces; }
const FilePieces& real_file_pieces() { return kRealPieces; }

void Close(Handle handle) {
  if (handle == kNoHandle) return;
  CloseHandle(Get(handle)->handle);
  delete Get(handle);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t RootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share\: the root ends after the share's name.
    size_t end = 2;
    for (int part = 0; part < 2 && end < path.size(); ++part) {
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      if (end < path.size()) ++end;
    }
    return end;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

Handle OpenDirectory(const std::string& path) { return OpenDirectoryPath(Wide(path), true); }

Handle OpenSubdirectory(Handle dir, const std::string& name) { return OpenDirectoryPath(Join(dir, name), false); }

Handle OpenSubdirectoryFollowing(Handle dir, const std::string& name) {
  return OpenDirectoryPath(Join(dir, name), true);
}

bool MakeDirectory(Handle dir, const std::string& name, int) {
  return CreateDirectoryW(Join(dir, name).c_str(), nullptr) ? true : Fail(false);
}

bool ListDirectory(Handle dir, const std::function<bool(const std::string& name)>& wanted,
                   std::vector<DirEntry>* entries) {
  WIN32_FIND_DATAW data;
  HANDLE find =
      FindFirstFileExW((Get(dir)->path + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? true : Fail(false);
  do {
    // A reparse point is listed as a link whatever it points to, a
    // directory included; other directories are no files.
    bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::string name = trq::utf8::ToUtf8(data.cFileName, wcslen(data.cFileName), trq::utf8::Unpaired::kQuestionMark);
    if (!wanted(name)) continue;
    DirEntry entry;
    entry.name = std::move(name);
    entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    entry.modified = UnixMs(data.ftLastWriteTime) / 1000;
    entry.link = link;
    entries->push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

Handle OpenFile(Handle dir, const std::string& name, OpenMode mode) {
  DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_WRITE;
  DWORD disposition = mode == OpenMode::kCreateNew ? CREATE_NEW : OPEN_EXISTING;
  return OpenChecked(Join(dir, name), access, kShareAll, disposition, false, false);
}

bool RemoveFile(Handle dir, const std::string& name) { return pieces.remove_file(dir, name); }

bool RenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return pieces.rename_replacing(dir, from, to);
}

bool GetSpace(Handle dir, Space* space) { return pieces.get_space(dir, space); }

bool IsLink(const std::string& path_dir, const std::string& name) {
  // The one call here that allocates: Windows takes no UTF-8 path.
  DWORD attributes = GetFileAttributesW((Wide(path_dir) + L"\\" + Wide(name)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void SyncDirectory(Handle) {}

bool MayBeInUse(int error) { return error == EBUSY || error == EACCES; }

long Read(Handle file, char* buffer, size_t size) {
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size), got = 0;
  if (!ReadFile(Get(file)->handle, buffer, want, &got, nullptr)) return Fail(-1L);
  return static_cast<long>(got);
}

long ReadAt(Handle file, char* buffer, size_t size, uint64_t offset) {
  // A positioned read moves a synchronous handle's position: put it back.
  HANDLE h = Get(file)->handle;
  LARGE_INTEGER zero = {}, position;
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return Fail(-1L);
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size), got = 0;
  BOOL ok = ReadFile(h, buffer, want, &got, &at);
  DWORD error = GetLastError();
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok && error != ERROR_HANDLE_EOF) {
    errno = ErrnoFromWin32(error);
    return -1;
  }
  return static_cast<long>(got);
}

namespace {

bool RealWriteAll(Handle file, const char* data, size_t size) {
  // The service is the one writer of its files: writing at the end it
  // found is appending.
  HANDLE h = Get(file)->handle;
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return Fail(false);
  while (size > 0) {
    DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size), wrote = 0;
    if (!WriteFile(h, data, want, &wrote, nullptr)) return Fail(false);
    if (wrote == 0) {
      errno = ENOSPC;
      return false;
    }
    data += wrote;
    size -= wrote;
  }
  return true;
}

}  // namespace

bool WriteAll(Handle file, const char* data, size_t size) { return pieces.write_all(file, data, size); }

bool GetSize(Handle file, uint64_t* size, bool* regular) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Get(file)->handle, &info)) return Fail(false);
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  *regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return true;
}

bool Truncate(Handle file, uint64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(Get(file)->handle, FileEndOfFileInfo, &end, sizeof end) ? true : Fail(false);
}

bool SyncData(Handle file) { return pieces.sync_data(file); }

bool SyncFile(Handle file) { return FlushFileBuffers(Get(file)->handle) ? true : Fail(false); }

// ---- Files by path -------------------------------------------------------------------

long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why) {
  // No file reaches past a signed 64-bit offset: a larger one (a damaged
  // position) is past the end, not an invalid parameter for ever.
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (offset >= kMaxOffset) return 0;
  if (capacity > kMaxOffset - offset) capacity = static_cast<size_t>(kMaxOffset - offset);
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    *why = LastErrorText(path);
    return -1;
  }
  size_t got = 0;
  while (got < capacity) {
    const uint64_t at = offset + got;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const size_t want = capacity - got;
    DWORD n = 0;
    if (!ReadFile(h, buffer + got, want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want), &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      *why = LastErrorText(path);
      CloseHandle(h);
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  return static_cast<long>(got);
}

bool FileSize(const std::string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
  *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why) {
  *missing = false;
  content->clear();
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *missing = IsMissing(error);
    *why = path + ": " + ErrorText(error);
    return false;
  }
  char piece[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, piece, sizeof piece, &n, nullptr)) {
      *why = LastErrorText(path);
      CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    content->append(piece, n);
  }
  CloseHandle(h);
  return true;
}

StateRead ReadStateFile(const std::string& path, size_t max_bytes, std::string* content, std::string* why) {
  content->clear();
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is opened itself, never
  // followed; FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that
  // it is told apart below rather than reported as access denied.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *why = path + ": " + ErrorText(error);
    return IsMissing(error) ? StateRead::kMissing : StateRead::kUnreadable;
  }
  StateRead result = StateRead::kRead;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *why = path + " is not a regular file";
    result = StateRead::kNotAFile;
  } else if (!GetFileInformationByHandle(h, &info)) {
    *why = LastErrorText(path);
    result = StateRead::kUnreadable;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = path + " is a link (a reparse point)";
    result = StateRead::kNotAFile;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = path + " is a directory";
    result = StateRead::kNotAFile;
  } else {
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
      *why = path + " holds " + std::to_string(size) + " bytes, more than " + std::to_string(max_bytes);
      result = StateRead::kTooLarge;
    }
  }
  // Read up to one byte past the bound: a file that grew since the check is
  // refused as well.
  char piece[65536];
  while (result == StateRead::kRead) {
    const size_t room = max_bytes + 1 - content->size();
    DWORD n = 0;
    if (!ReadFile(h, piece, room < sizeof piece ? static_cast<DWORD>(room) : sizeof piece, &n, nullptr)) {
      *why = LastErrorText(path);
      result = StateRead::kUnreadable;
    } else if (n == 0) {
      break;
    } else {
      content->append(piece, n);
      if (content->size() > max_bytes) {
        *why = path + " holds more than " + std::to_string(max_bytes) + " bytes";
        result = StateRead::kTooLarge;
      }
    }
  }
  CloseHandle(h);
  if (result != StateRead::kRead) content->clear();
  return result;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) return true;
  *why = LastErrorText(to);
  return false;
}

bool WriteAtomically(const std::string& path, const std::string& content, std::string* why, int /*posix_mode*/,
                     Durability durability) {
  const bool durable = durability == Durability::kDurable;
  const std::wstring target = Wide(path);
  const std::wstring temp = target + L".tmp";
  // A link planted at the temporary name is replaced, never followed.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = LastErrorText(path + ".tmp");
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const size_t left = content.size() - done;
    DWORD n = 0;
    ok = WriteFile(h, content.data() + done, left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), &n, nullptr) &&
         n > 0;
    done += n;
  }
  ok = ok && (!durable || FlushFileBuffers(h));
  if (!ok) *why = LastErrorText(path + ".tmp");
  CloseHandle(h);
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, as the
  // directory's fsync does on Linux.
  if (ok &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
    ok = false;
    *why = LastErrorText(path);
  }
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

}  // namespace os
}  // namespace trqlogd
