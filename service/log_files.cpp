// LogFiles (log_files.h): its life, the clock, and the requests of a log:
// lines in, deletes and replaces held or handed on. The other concerns of
// the class live in the files log_files.h lists.
#include "log_files.h"

#include "diag.h"
#include "log_name.h"
#include "log_state.h"
#include "os/clock.h"
#include "os/files.h"
#include "stored_lines.h"

namespace trqlogd {
namespace {

// The text of a delete or replace request without the line feed that ends
// it.
std::string RequestText(const char* text, size_t length) {
  std::string out(text, length);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

LogFiles::LogFiles(const Settings& settings, Stats& stats, DirResolver resolver)
    : settings_(settings), stats_(stats), resolver_(std::move(resolver)) {
  SetTime(time(nullptr));
}

LogFiles::~LogFiles() {
  StopRewriter();
  WriteAll();
  SyncAll();
  ReleaseFlushed();
  for (auto& entry : logs_) {
    Close(*entry.second);
    delete entry.second;
  }
}

void LogFiles::SetTime(time_t now) {
  now_ = now + static_cast<time_t>(settings_.clock_offset);
  if (now_ == dated_) return;
  dated_ = now_;
  struct tm local = {};
  os::LocalTime(now_, &local);
  today_ = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

void LogFiles::Reconfigured() {
  // Before connections can take the descriptors that a lowered bound frees.
  if (settings_.max_open_files != 0) CloseDownTo(settings_.max_open_files);
  // The new bounds at once: the pass over every file set that the timer
  // makes, with every bound.
  Retain(nullptr, nullptr);
}

LogFiles::Log& LogFiles::Find(const std::string& name) {
  // Keyed as the file system compares names (LogKey): on Windows "case" and
  // "CASE" share one directory, so they are one log, named by the spelling
  // seen first.
  std::string key = LogKey(name);
  auto it = logs_.find(key);
  if (it != logs_.end()) return *it->second;
  Log* log = new Log;
  log->name = name;
  log->path_name = LogNameForPath(name);
  logs_.emplace(std::move(key), log);
  return *log;
}

void LogFiles::PutLine(const std::string& name, const char* text, size_t length) {
  Log& log = Find(name);
  if (log.rewriting) {
    log.held.push_back({Log::Held::kLine, std::string(text, length), std::string()});
    return;
  }
  if (log.handle == os::kNoHandle && now_ < log.failed_until) {
    // Neither directory could be used a moment ago; trying again for every
    // line would flood the diagnostics.
    stats_.Dropped(Drop::kWriteFailed);
    return;
  }
  if (!OpenIfDue(log)) {
    stats_.Dropped(Drop::kWriteFailed);
    return;
  }
  size_t before = log.pending.size();
  AppendStoredLine(text, length, &log.pending);
  size_t line = log.pending.size() - before;
  ++stats_.lines;
  stats_.bytes += line;
  // The line starts the next file when it would take this one past the
  // size limit (unless it is the file's first).
  if (log.size + before > 0 && log.size + log.pending.size() > settings_.max_file_size &&
      !RotateBeforeLine(log, before)) {
    stats_.Dropped(Drop::kWriteFailed);
    return;
  }
  ++log.pending_lines;
  Touch(log);
  if (log.pending.size() >= kWriteBatch) Write(log);
}

void LogFiles::Delete(const std::string& name, const char* text, size_t length) {
  ++stats_.deletes;
  Log& log = Find(name);
  std::string needle = RequestText(text, length);
  if (EmptyTextIgnored(name, needle, "delete")) return;
  RewriteOrHold(log, needle, nullptr);
}

void LogFiles::Replace(const std::string& name, const char* text, size_t length, const char* replacement,
                       size_t replacement_length) {
  ++stats_.replaces;
  Log& log = Find(name);
  std::string needle = RequestText(text, length);
  if (EmptyTextIgnored(name, needle, "replace")) return;
  std::string with = RequestText(replacement, replacement_length);
  // A line break inside the new text is stored as every line break is.
  std::string stored;
  if (with.find('\n') != std::string::npos) {
    AppendStoredLine(with.data(), with.size(), &stored);
    stored.resize(stored.size() - 2);
    with = stored;
  }
  RewriteOrHold(log, needle, &with);
}

bool LogFiles::EmptyTextIgnored(const std::string& name, const std::string& text, const char* request) {
  if (!text.empty()) return false;
  // Every line holds the empty text: a delete of it would empty the file,
  // and a replace of it would find it without end.
  stats_.Dropped(Drop::kEmptyPattern);
  ClientWarning("log %s: %s request with an empty text ignored", name.c_str(), request);
  return true;
}

void LogFiles::RewriteOrHold(Log& log, const std::string& text, const std::string* replacement) {
  if (log.rewriting) {
    log.held.push_back({replacement != nullptr ? Log::Held::kReplace : Log::Held::kDelete, text,
                        replacement != nullptr ? *replacement : std::string()});
    return;
  }
  Resume(log);  // a file closed for the bound is the one to rewrite
  Rewrite(log, text, replacement);
}

}  // namespace trqlogd
