// A log's file set (log_file_set.h): names, listing and order.
#include "log_file_set.h"

#include <algorithm>

#include "log_directory.h"
#include "log_file_name.h"
#include "log_name.h"
#include "os/files.h"

namespace trqlogd {
namespace {

// Folds only A to Z, whatever the locale; bytes of UTF-8 sequences must match exactly. Both
// buffers must hold `length` bytes.
bool EqualIgnoringAsciiCase(const char* a, const char* b, size_t length) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < length; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when `name` matches the reader's pattern <log>*.log, whose letters
// compare without case as Windows' file find does (SameNameIgnoringCase).
bool MatchesLogPattern(const std::string& name, const std::string& log) {
  static const char kExtension[] = ".log";
  const size_t extension = sizeof kExtension - 1;
  // The size test comes first because it keeps the reads inside `name` and stops prefix and
  // extension from overlapping: for log "ALM" a name needs at least 3 + 4 = 7 bytes.
  return name.size() >= log.size() + extension && SameNameIgnoringCase(name.data(), log.data(), log.size()) &&
         EqualIgnoringAsciiCase(name.data() + name.size() - extension, kExtension, extension);
}

}  // namespace

std::string LogFileName(const std::string& log, int32_t generation, uint32_t date) {
  char tail[trq::kLogFileNameTailCapacity];
  size_t length = trq::FormatLogFileNameTail(generation, date, tail, sizeof tail);
  return log + std::string(tail, length);
}

std::vector<LogFileEntry> ListLogFiles(const std::string& dir, const std::string& log) {
  os::FileHandle d(os::OpenDirectory(dir));
  return d.valid() ? ListLogFiles(d.get(), log) : std::vector<LogFileEntry>();
}

std::vector<LogFileEntry> ListLogFiles(os::Handle dir, const std::string& log) {
  std::vector<LogFileEntry> files;
  std::vector<os::DirEntry> entries;
  // Only the names the reader reads are looked at further.
  auto wanted = [&log](const std::string& name) {
    // Must precede the read of the tail: a match guarantees that `name` is no shorter than `log`,
    // so the subtraction below cannot wrap.
    if (!MatchesLogPattern(name, log)) return false;
    trq::LogFileName read = trq::ReadLogFileNameTail(name.data() + log.size(), name.size() - log.size());
    return read.taken && read.generation >= 0;
  };
  // A failed listing looks like an empty set to the caller; CreateNextFile then starts at
  // generation 1 and moves on when that name exists.
  if (!os::ListDirectory(dir, wanted, &entries)) return files;
  for (os::DirEntry& e : entries) {
    trq::LogFileName read = trq::ReadLogFileNameTail(e.name.data() + log.size(), e.name.size() - log.size());
    LogFileEntry f;
    f.link = e.link;
    f.generation = read.generation;
    f.date = read.date;
    f.time = read.time;
    f.size = e.size;
    f.modified = e.modified;
    // The comparison is exact, so a name that matched only by ignoring case is listed but not
    // `formatted`, and ContinueNewest will not append to it.
    f.formatted = e.name == LogFileName(log, read.generation, static_cast<uint32_t>(read.date));
    f.name = std::move(e.name);
    files.push_back(std::move(f));
  }
  // Callers take back() as the newest file; entries that compare equal keep the order of the
  // listing.
  std::stable_sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    return trq::CompareLogFiles(a.generation, a.time, b.generation, b.time) < 0;
  });
  return files;
}

}  // namespace trqlogd
