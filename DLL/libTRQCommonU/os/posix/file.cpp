// File find and file mapping off Windows: directory listing with Windows'
// wildcard rules, and a private view that the file's bytes are read into.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "os/os.h"
#include "os/posix/internal.h"
#include "os/utf8.h"

namespace trq {
namespace os {
namespace {

// A UTF-16 path as the file system takes it: UTF-8, '\' read as '/'.
// An unpaired surrogate becomes '?', as on the service's paths.
std::string NativePath(const Char* path) {
  std::string out = utf8::ToUtf8(path, posix::TextLength(path), utf8::Unpaired::kQuestionMark);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Char FoldCase(Char c) { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 'a' + 'A') : c; }

// Windows' wildcard match: '*' any run, '?' any one character, letters
// compared without case (ASCII letters; other characters exactly). Short
// 8.3 names, which Windows also matches, do not exist here.
bool WildcardMatch(const Char* pattern, const Char* name) {
  const Char* star = nullptr;  // the last '*' seen, to backtrack to
  const Char* resume = nullptr;
  while (*name != 0) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != 0 && (*pattern == '?' || FoldCase(*pattern) == FoldCase(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace

struct FindState {
  DIR* dir = nullptr;
  std::string directory;   // with its trailing '/'
  std::u16string pattern;  // the file-name part
};

namespace {

// Reads entries until one matches; fills `entry` with it.
bool NextMatch(FindState* state, FindEntry* entry) {
  while (struct dirent* d = readdir(state->dir)) {
    size_t length = strlen(d->d_name);
    size_t consumed = 0;
    size_t n = utf8::Decode(d->d_name, length, entry->name, 259, &consumed);
    if (consumed != length) continue;  // longer than a Windows name can be
    entry->name[n] = 0;
    if (!WildcardMatch(reinterpret_cast<const Char*>(state->pattern.c_str()), entry->name)) continue;
    struct stat st;
    std::string full = state->directory + d->d_name;
    // A link counts as what it points to, as on Windows; one that points
    // nowhere is listed as a file (opening it fails later).
    entry->is_directory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return true;
  }
  return false;
}

}  // namespace

FindState* FindFirst(const Char* pattern, FindEntry* entry) {
  size_t length = 0;
  while (pattern[length] != 0) ++length;
  size_t cut = length;
  while (cut > 0 && pattern[cut - 1] != '\\' && pattern[cut - 1] != '/') --cut;
  // Held until it is handed out, so that a name that cannot be stored (an
  // allocation that throws) releases the state and its directory.
  std::unique_ptr<FindState, void (*)(FindState*)> state(new (std::nothrow) FindState, FindClose);
  if (state == nullptr) return nullptr;
  state->pattern.assign(reinterpret_cast<const char16_t*>(pattern) + cut, length - cut);
  std::u16string directory(reinterpret_cast<const char16_t*>(pattern), cut);
  state->directory = cut == 0 ? std::string("./") : NativePath(reinterpret_cast<const Char*>(directory.c_str()));
  state->dir = opendir(state->directory.c_str());
  if (state->dir == nullptr || !NextMatch(state.get(), entry)) return nullptr;
  return state.release();
}

bool FindNext(FindState* state, FindEntry* entry) { return state != nullptr && NextMatch(state, entry); }

void FindClose(FindState* state) {
  if (state == nullptr) return;
  if (state->dir != nullptr) closedir(state->dir);
  delete state;
}

struct ReadFile {
  int fd = -1;
};

struct ReadMapping {
  int fd = -1;      // the file's descriptor, owned by its ReadFile
  size_t size = 0;  // the file's size when the mapping was made
};

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

ReadFile* RealOpenReadFile(const Char* path) {
  posix::UniqueFd fd(open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  struct stat st;
  // Windows refuses to open a directory as a file; so do we.
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  auto* file = new (std::nothrow) ReadFile;
  if (file == nullptr) return nullptr;
  file->fd = fd.release();
  return file;
}

ReadMapping* RealCreateReadMapping(ReadFile* file, MappingFailure* failure) {
  *failure = MappingFailure::kOther;
  struct stat st;
  if (file == nullptr || fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_size == 0) {
    *failure = MappingFailure::kEmptyFile;
    return nullptr;
  }
  if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) return nullptr;
  auto* mapping = new (std::nothrow) ReadMapping;
  if (mapping == nullptr) return nullptr;
  mapping->fd = file->fd;
  mapping->size = static_cast<size_t>(st.st_size);
  *failure = MappingFailure::kNone;
  return mapping;
}

bool RealReadFileSize(ReadFile* file, uint64_t* size) {
  struct stat st;
  if (file == nullptr || fstat(file->fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The view sits in one anonymous private region: a header page that keeps
// the region's length for UnmapView, the file's bytes in the pages after
// it, and at least one spare byte after the file's last byte, so that a
// last line without a line end can be terminated in place even when the
// file fills its last page exactly.
//
// The bytes are read into the region (pread), not mapped from the file: a
// page mapped from a file that another process truncates or replaces later
// raises SIGBUS when touched, which would kill the application for what
// another process did. Read, the view is private memory from the start and
// no later change of the file reaches it. The cost is the copy, which a
// copy-on-write mapping pays as well: the reader writes into nearly every
// page of the view when it cuts the lines (bench/log_read_bench.cpp puts
// the two side by side). A file that shrank since the mapping was made
// gives the bytes that are still there.
// The region of a view handed to KeepViewForReuse and not yet taken.
struct KeptRegion {
  char* region = nullptr;
  size_t total = 0;
};
thread_local KeptRegion t_kept_region;

size_t RegionTotal(const char* region) {
  size_t total;
  memcpy(&total, region, sizeof total);
  return total;
}

// A region of `total` bytes for a view: the kept one where there is one,
// cut or grown to that length, so that its pages, already made, are
// written over rather than made again; else a new one. Null on failure.
char* ViewRegion(size_t total) {
  KeptRegion kept = t_kept_region;
  t_kept_region = KeptRegion{};
  if (kept.region != nullptr) {
    if (kept.total >= total) {
      // The pages past the new view are not kept.
      if (kept.total > total) munmap(kept.region + total, kept.total - total);
      return kept.region;
    }
#if defined(__linux__)
    void* grown = mremap(kept.region, kept.total, total, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) return static_cast<char*>(grown);
#endif
    munmap(kept.region, kept.total);
  }
  void* region = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<char*>(region);
}

View RealMapCopyOnWriteView(ReadMapping* mapping) {
  View view;
  if (mapping == nullptr) return view;
  size_t page = PageSize();
  size_t body = (mapping->size / page + 1) * page;  // the file and >= 1 spare byte
  size_t total = page + body;
  char* region = ViewRegion(total);
  if (region == nullptr) return view;
  char* data = region + page;
  size_t have = 0;
  while (have < mapping->size) {
    ssize_t n = pread(mapping->fd, data + have, mapping->size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      munmap(region, total);
      return view;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // The bytes after the file's read as zero, as in a new region, also where
  // the region held an earlier view.
  memset(data + have, 0, body - have);
  memcpy(region, &total, sizeof total);
  view.data = data;
  view.size = have;
  view.capacity = body;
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
  close(file->fd);
  delete file;
}

void CloseReadMapping(ReadMapping* mapping) { delete mapping; }

void UnmapView(void* data) {
  if (data == nullptr) return;
  char* region = static_cast<char*>(data) - PageSize();
  munmap(region, RegionTotal(region));
}

void KeepViewForReuse(void* data) {
  if (data == nullptr) return;
  ReleaseKeptView();
  char* region = static_cast<char*>(data) - PageSize();
  t_kept_region = KeptRegion{region, RegionTotal(region)};
}

void ReleaseKeptView() {
  KeptRegion kept = t_kept_region;
  t_kept_region = KeptRegion{};
  if (kept.region != nullptr) munmap(kept.region, kept.total);
}

}  // namespace os
}  // namespace trq
