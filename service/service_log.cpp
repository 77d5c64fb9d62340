// The service's own log (service_log.h): its lines, its bounded file set
// and its writer thread.
#include "service_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <utility>

#include "TRQCommon.h"
#include "log_file_name.h"
#include "log_file_set.h"
#include "os/clock.h"
#include "os/os.h"
#include "os/stop_signals.h"
#include "os/utf8.h"
#include "stored_lines.h"

namespace trqlogd {
namespace {

const char* SeverityWord(Severity severity) {
  return severity == Severity::kError ? "error" : severity == Severity::kWarning ? "warning" : "info";
}

const char* ClassName(Event event) {
  for (const EventClass& c : kEventClasses) {
    if (c.event == event) return c.name;
  }
  return "";
}

bool IsGeneric(Event event) { return event == Event::kInfo || event == Event::kWarning || event == Event::kError; }

// The time stamp of the library's writers, in its seconds form: this
// process never sets the milliseconds style (it never starts logging).
std::string Stamp(time_t when) {
  TRQ_WCHAR wide[64] = {};
  TRQTimeCalcString(static_cast<long>(when), wide, 64);
  std::string stamp;
  for (size_t i = 0; i < 64 && wide[i] != 0; ++i) stamp.push_back(static_cast<char>(wide[i]));
  return stamp;
}

// UTF-8 in the ANSI code page, where a character that it lacks becomes '?'
// as in the writers' lines.
std::string Ansi(const std::string& utf8) {
  const trq::utf8::Text wide = trq::utf8::FromUtf8(utf8.data(), utf8.size());
  std::string out(wide.size() * 4, '\0');
  out.resize(trq::os::WideToAnsi(wide.data(), wide.size(), &out[0], out.size()));
  return out;
}

uint32_t DateOf(time_t when) {
  struct tm local = {};
  if (!os::LocalTime(when, &local)) return 19700101;
  return static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

// Whether the file of `size` bytes ends its last line, as a file that the
// writer goes on in must: else a new file starts.
bool EndsInLineEnd(os::Handle dir, const std::string& name, uint64_t size) {
  if (size == 0) return true;
  os::FileHandle file(os::OpenFile(dir, name, os::OpenMode::kRead));
  char tail[2];
  return size >= 2 && file.valid() && os::ReadAt(file.get(), tail, 2, size - 2) == 2 && tail[0] == '\r' &&
         tail[1] == '\n';
}

// The full path of the program, for the lines' location.
std::string ProgramPath() {
  trq::os::Char path[1024];
  const size_t n = trq::os::ExecutablePath(path, sizeof path / sizeof path[0]);
  return trq::utf8::Utf16ToUtf8(path, n < sizeof path / sizeof path[0] ? n : 0);
}

}  // namespace

std::string ServiceLogDir(const std::string& state_dir) { return state_dir + "/" + kServiceLogSubdirectory; }

std::string ServiceLogLine(time_t when, const std::string& program, uint32_t pid, Severity severity, Event event,
                           const std::string& message) {
  char code[16];
  snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(event));
  std::string text = SeverityWord(severity);
  if (!IsGeneric(event)) text = text + " " + ClassName(event);
  std::string line = Stamp(when) + (severity == Severity::kInfo ? ",EVENT," : ",ERROR,") + code + "," + text + "," +
                     program + ":" + std::to_string(pid) + ":trqlogd:0,";
  if (severity == Severity::kInfo) {
    line += '"';
    for (char c : message) line.append(c == '"' ? 2 : 1, c);
    line += '"';
  } else {
    line += "0x0000:trqlogd:0:\"" + message + "\"";
  }
  return Ansi(line);
}

ServiceLog::ServiceLog(std::string dir) : ServiceLog(std::move(dir), Bounds()) {}

ServiceLog::ServiceLog(std::string dir, Bounds bounds)
    : dir_(std::move(dir)), bounds_(bounds), program_(ProgramPath()), pid_(trq::os::ProcessId()) {}

ServiceLog::~ServiceLog() { Stop(); }

void ServiceLog::Start() {
  // The C library reads the zone once, in the thread that starts the
  // writer, before the writer and whoever else asks for local time later:
  // the writer's stamps then read what is there, and nothing of the zone
  // is made or freed in two threads at once.
  Stamp(time(nullptr));
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_.joinable() || stop_) return;
  writer_ = os::StartThreadWithoutSignals([this] { WriterLoop(); });
}

void ServiceLog::Take(Severity severity, Event event, const std::string& message) {
  const time_t now = time(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++taken_;
    if (queued_bytes_ + message.size() > bounds_.queued_bytes) {
      ++left_out_;
    } else {
      queue_.push_back({now, severity, event, message});
      queued_bytes_ += message.size();
    }
  }
  changed_.notify_all();
}

bool ServiceLog::Flush(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = taken_;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_ >= target; });
}

void ServiceLog::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ServiceLog::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty() || left_out_ > 0; });
    if (queue_.empty() && left_out_ == 0) break;  // stopped, all written
    std::deque<Message> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    const uint64_t left_out = left_out_;
    left_out_ = 0;
    const uint64_t count = batch.size() + left_out;
    lock.unlock();

    const time_t now = time(nullptr);
    if (lost_ > 0) {
      batch.push_front({now, Severity::kWarning, Event::kServiceLogFailure,
                        std::to_string(lost_) + " messages are missing here: this log could not be written"});
    }
    if (left_out > 0) {
      batch.push_back({now, Severity::kWarning, Event::kServiceLogFailure,
                       std::to_string(left_out) + " messages were left out here: this log could not keep up"});
    }
    std::string why;
    if (Write(batch, &why)) {
      lost_ = 0;
      failure_said_ = false;
    } else {
      // The count of what is missing is written with the next line that
      // gets through; the failure itself is said once, elsewhere.
      lost_ += count;
      known_ = false;
      if (!failure_said_) {
        failure_said_ = true;
        ReportBesidesServiceLog(
            Severity::kError, Event::kServiceLogFailure,
            "the service's own log in " + dir_ + " cannot be written (" + why +
                "); until it can, its messages go to standard error (and the Event Log, as a service) only");
      }
    }

    lock.lock();
    done_ += count;
    changed_.notify_all();
  }
}

void ServiceLog::AppendLine(const Message& m, std::string* out) const {
  const std::string line = ServiceLogLine(m.when, program_, pid_, m.severity, m.event, m.text);
  AppendStoredLine(line.data(), line.size(), out);
}

bool ServiceLog::Write(const std::deque<Message>& batch, std::string* why) {
  std::string pending;
  auto write_pending = [&]() {
    if (pending.empty()) return true;
    if (!os::WriteAll(file_.get(), pending.data(), pending.size())) {
      *why = "cannot write " + dir_ + "/" + file_name_ + ": " + strerror(errno);
      return false;
    }
    size_ += pending.size();
    pending.clear();
    return true;
  };
  for (const Message& m : batch) {
    const uint32_t date = DateOf(m.when);
    if (!file_.valid() || date != date_) {
      if (!write_pending() || !OpenCurrent(m.when, why)) return false;
    }
    std::string line;
    AppendLine(m, &line);
    // The line that would take the file past its bound starts the next one;
    // a line longer than the bound still goes whole into one.
    if (size_ + pending.size() > 0 && size_ + pending.size() + line.size() > bounds_.file_bytes) {
      if (!write_pending() || !StartNextFile(date_, why)) return false;
    }
    pending += line;
  }
  const bool written = write_pending();
  // Nothing stays open between two batches: an idle service holds no file,
  // and its state directory can be moved, remounted or removed.
  CloseFiles();
  return written;
}

bool ServiceLog::OpenCurrent(time_t when, std::string* why) {
  const uint32_t date = DateOf(when);
  if (!dir_handle_.valid()) {
    // As the state directory is made (os::MakeDirectories): the own log may
    // be the first to make it.
    dir_handle_.Reset(os::OpenMakingDirectories(dir_, 0700, why));
    if (!dir_handle_.valid()) return false;
  }
  if (known_ && date == date_) {
    file_.Reset(os::OpenFile(dir_handle_.get(), file_name_, os::OpenMode::kAppend));
    if (file_.valid()) return true;
    known_ = false;  // gone since: the file set is looked at again
  }
  if (known_) return StartNextFile(date, why);  // a new day
  // At the start: today's newest file goes on where it has room and ends
  // its last line (a stop in the middle of a write may have cut it).
  const std::vector<LogFileEntry> files = ListLogFiles(dir_handle_.get(), kServiceLogName);
  generation_ = files.empty() ? 0 : files.back().generation;
  if (!files.empty()) {
    const LogFileEntry& newest = files.back();
    if (newest.formatted && !newest.link && static_cast<uint32_t>(newest.date) == date &&
        newest.size < bounds_.file_bytes && EndsInLineEnd(dir_handle_.get(), newest.name, newest.size)) {
      file_.Reset(os::OpenFile(dir_handle_.get(), newest.name, os::OpenMode::kAppend));
      if (file_.valid()) {
        file_name_ = newest.name;
        date_ = date;
        size_ = newest.size;
        known_ = true;
        return true;
      }
    }
  }
  return StartNextFile(date, why);
}

bool ServiceLog::StartNextFile(uint32_t date, std::string* why) {
  file_.Reset();
  known_ = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (generation_ <= 0) {
      generation_ = 1;
    } else if (!trq::GenerationAfter(generation_, &generation_)) {
      *why = "no generation comes after " + std::to_string(generation_);
      return false;
    }
    const std::string name = LogFileName(kServiceLogName, generation_, date);
    file_.Reset(os::OpenFile(dir_handle_.get(), name, os::OpenMode::kCreateNew));
    if (file_.valid()) {
      file_name_ = name;
      date_ = date;
      size_ = 0;
      known_ = true;
      RemoveOldest();
      return true;
    }
    if (errno != EEXIST) {
      *why = "cannot create " + dir_ + "/" + name + ": " + strerror(errno);
      return false;
    }
  }
  *why = "cannot create a new file in " + dir_ + ": the next names are taken";
  return false;
}

void ServiceLog::RemoveOldest() {
  const std::vector<LogFileEntry> files = ListLogFiles(dir_handle_.get(), kServiceLogName);
  const size_t keep = bounds_.files == 0 ? 1 : bounds_.files;
  for (size_t i = 0; i + keep < files.size(); ++i) {
    // A failure here leaves one file more, which the next new file's
    // removal tries again: nothing to report.
    if (files[i].name != file_name_) os::RemoveFile(dir_handle_.get(), files[i].name);
  }
}

void ServiceLog::CloseFiles() {
  file_.Reset();
  dir_handle_.Reset();
}

}  // namespace trqlogd
