// The service's file calls with the Win32 API. A Handle points to an Object:
// the kernel handle and the wide path it was opened by. Win32 has no call
// that opens a name relative to a directory handle, so a name in a
// directory is opened by the directory's path and the name; the directory's
// handle, held without FILE_SHARE_DELETE, keeps that path naming the same
// directory (Windows refuses to rename or remove a directory that is open
// so, or one above it). A name is opened with FILE_FLAG_OPEN_REPARSE_POINT
// and refused (ELOOP) when it turns out to be a reparse point.
#include <errno.h>
#include <windows.h>

#include "os/utf8.h"
#include "sys/files.h"

namespace trqlogd {
namespace sys {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Directories: open to others, but never renamed or removed under us.
constexpr DWORD kShareDirectory = FILE_SHARE_READ | FILE_SHARE_WRITE;

struct Object {
  HANDLE handle;
  std::wstring path;  // without a trailing separator
};

Object* Get(Handle handle) { return reinterpret_cast<Object*>(handle); }

std::wstring Wide(const std::string& utf8) {
  trq::utf8::Text text = trq::utf8::FromUtf8(utf8.data(), utf8.size());
  return std::wstring(text.begin(), text.end());
}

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

constexpr FilePieces kRealPieces = {RealRenameReplacing, RealSyncData};
FilePieces pieces = kRealPieces;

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

bool MakeDirectory(Handle dir, const std::string& name) {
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

bool RemoveFile(Handle dir, const std::string& name) {
  return DeleteFileW(Join(dir, name).c_str()) ? true : Fail(false);
}

bool RenameReplacing(Handle dir, const std::string& from, const std::string& to) {
  return pieces.rename_replacing(dir, from, to);
}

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

bool WriteAll(Handle file, const char* data, size_t size) {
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

}  // namespace sys
}  // namespace trqlogd
