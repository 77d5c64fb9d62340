// File find and file mapping on Windows.
#include <string.h>
#include <wchar.h>

#include <new>

#include "os/win32/internal.h"

namespace trq {
namespace os {

struct FindState {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// Copies a find result into `entry`; false for a name that does not fit.
bool FillEntry(const WIN32_FIND_DATAW& data, FindEntry* entry) {
  size_t length = wcslen(data.cFileName);
  if (length >= sizeof entry->name / sizeof entry->name[0]) return false;
  memcpy(entry->name, data.cFileName, (length + 1) * sizeof(Char));
  entry->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

}  // namespace

FindState* FindFirst(const Char* pattern, FindEntry* entry) {
  WIN32_FIND_DATAW data;
  HANDLE handle = FindFirstFileW(pattern, &data);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* state = new (std::nothrow) FindState;
  if (state == nullptr) {
    ::FindClose(handle);
    return nullptr;
  }
  state->handle = handle;
  if (FillEntry(data, entry) || FindNext(state, entry)) return state;
  FindClose(state);
  return nullptr;
}

bool FindNext(FindState* state, FindEntry* entry) {
  if (state == nullptr) return false;
  WIN32_FIND_DATAW data;
  while (FindNextFileW(state->handle, &data)) {
    if (FillEntry(data, entry)) return true;
  }
  return false;
}

void FindClose(FindState* state) {
  if (state == nullptr) return;
  ::FindClose(state->handle);
  delete state;
}

struct ReadFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

struct ReadMapping {
  HANDLE handle = nullptr;
  uint64_t size = 0;  // the file's size when the mapping was made
};

namespace {

// Owns a kernel handle (a file, a mapping) and closes it when the scope
// ends. `invalid` is the value the creating call returns on failure:
// INVALID_HANDLE_VALUE for CreateFileW, null for CreateFileMappingW.
class UniqueHandle {
 public:
  UniqueHandle(HANDLE handle, HANDLE invalid) : handle_(handle), invalid_(invalid) {}
  ~UniqueHandle() {
    if (valid()) CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != invalid_; }
  // Gives up ownership and returns the handle.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = invalid_;
    return handle;
  }

 private:
  HANDLE handle_;
  HANDLE invalid_;
};

ReadFile* RealOpenReadFile(const Char* path) {
  UniqueHandle handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr),
                      INVALID_HANDLE_VALUE);
  if (!handle.valid()) return nullptr;
  auto* file = new (std::nothrow) ReadFile;
  if (file == nullptr) return nullptr;
  file->handle = handle.release();
  return file;
}

ReadMapping* RealCreateReadMapping(ReadFile* file, MappingFailure* failure) {
  *failure = MappingFailure::kOther;
  if (file == nullptr) return nullptr;
  UniqueHandle handle(CreateFileMappingW(file->handle, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  if (!handle.valid()) {
    if (GetLastError() == ERROR_FILE_INVALID) *failure = MappingFailure::kEmptyFile;
    return nullptr;
  }
  // A size that cannot be read stays 0 here; the reader reads it again and
  // reports that failure itself.
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file->handle, &size)) size.QuadPart = 0;
  auto* mapping = new (std::nothrow) ReadMapping;
  if (mapping == nullptr) return nullptr;
  mapping->handle = handle.release();
  mapping->size = static_cast<uint64_t>(size.QuadPart);
  *failure = MappingFailure::kNone;
  return mapping;
}

bool RealReadFileSize(ReadFile* file, uint64_t* size) {
  LARGE_INTEGER value;
  if (file == nullptr || !GetFileSizeEx(file->handle, &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

// A copy-on-write view of the whole mapping. Its length in whole pages
// comes from VirtualQuery: the mapping's exact size is fixed when it is
// made, and the bytes after it in its last page read as zero.
View RealMapCopyOnWriteView(ReadMapping* mapping) {
  View view;
  if (mapping == nullptr) return view;
  // A view of the whole of a file of 4 GiB or more has no length in a
  // 32-bit process: refused here rather than left to how the system takes
  // a whole-mapping view it cannot size (smaller files that do not fit the
  // address space fail in MapViewOfFile itself).
  if (mapping->size > SIZE_MAX) return view;
  void* data = MapViewOfFile(mapping->handle, FILE_MAP_COPY, 0, 0, 0);
  if (data == nullptr) return view;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(data, &info, sizeof info) == 0) {
    UnmapViewOfFile(data);
    return view;
  }
  view.data = static_cast<char*>(data);
  view.size = info.RegionSize;
  view.capacity = info.RegionSize;
  return view;
}

constexpr FilePieces kRealFilePieces = {RealOpenReadFile, RealCreateReadMapping, RealReadFileSize,
                                        RealMapCopyOnWriteView};
FilePieces g_file_pieces = kRealFilePieces;

}  // namespace

FilePieces& file_pieces() { return g_file_pieces; }
const FilePieces& real_file_pieces() { return kRealFilePieces; }

void CloseReadFile(ReadFile* file) {
  if (file == nullptr) return;
  CloseHandle(file->handle);
  delete file;
}

void CloseReadMapping(ReadMapping* mapping) {
  if (mapping == nullptr) return;
  CloseHandle(mapping->handle);
  delete mapping;
}

void UnmapView(void* data) {
  if (data != nullptr) UnmapViewOfFile(data);
}

void KeepViewForReuse(void* data) { UnmapView(data); }
void ReleaseKeptView() {}

}  // namespace os
}  // namespace trq
