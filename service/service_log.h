// The service's own log: its diagnostics (diag.h) as the lines of a log
// named "trqlogd" in STATE-DIR/log, the directory beside the statistics
// file, so that the reader and trqlog read them as any log (trqlog
// --service-log, or trqlog --dir STATE-DIR/log trqlogd). The files are
// named and ordered as the service names a log's files (log_file_set.h) and
// hold stored lines (stored_lines.h); the set is bounded: a file that would
// pass the size bound is closed and the next one started, and the oldest
// files beyond the count kept are removed.
//
// Writing never holds up whoever reports: a message is queued (bounded;
// what does not fit is counted, and the count written with the next line)
// and a thread of its own writes the files. A failure to write is reported
// once, to standard error and the Event Log, never to this log itself;
// the lines meanwhile are counted, and the count written once it works
// again. Implemented in service_log.cpp.
#ifndef TRQLOGD_SERVICE_LOG_H_
#define TRQLOGD_SERVICE_LOG_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "diag.h"
#include "os/files.h"

namespace trqlogd {

constexpr char kServiceLogName[] = "trqlogd";
// Its directory in the state directory.
constexpr char kServiceLogSubdirectory[] = "log";

// The directory of the own log for the state directory `state_dir`.
std::string ServiceLogDir(const std::string& state_dir);

// One message as the line of the own log that stores it (without its line
// end), in the formats of the library's writers, so that trqlog's --kind,
// --since and --until and its fields work on it. Warnings and errors are
// ERROR lines, the rest EVENT lines; both begin with the time stamp in
// its seconds form and give the event id as their code, "SEVERITY CLASS"
// (or the severity alone for a generic id) as their text, and the
// program's path and process id where a writer names its caller; the
// service names no source file, so the location's source is "trqlogd" and
// its line 0. The message is the last field, where its commas and colons
// are no field of their own: an EVENT's detail quoted by the CSV rule, an
// ERROR's operation in double quotes as the error writer puts it:
//   STAMP,EVENT,0x0000000a,info started,PATH:PID:trqlogd:0,"listening on ..."
//   STAMP,ERROR,0x00000014,warning fallback,PATH:PID:trqlogd:0,0x0000:trqlogd:0:"log PUMP: ..."
// `message` and `program` are UTF-8; the line is in the ANSI code page, as
// the writers' lines reach the service.
std::string ServiceLogLine(time_t when, const std::string& program, uint32_t pid, Severity severity, Event event,
                           const std::string& message);

class ServiceLog final : public DiagnosticSink {
 public:
  struct Bounds {
    uint64_t file_bytes = 1 << 20;    // a file is closed before it would pass this
    unsigned files = 5;               // files kept, the current one included
    size_t queued_bytes = 256 << 10;  // messages waiting for the writer
  };
  // The log in `dir` (made, with what is missing above it, at the first
  // write); nothing is written before Start.
  explicit ServiceLog(std::string dir);
  ServiceLog(std::string dir, Bounds bounds);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  void Start();
  // Queues the message; thread-safe, never waits for the disk.
  void Take(Severity severity, Event event, const std::string& message) override;
  // Waits until what was taken before the call is written (or given up),
  // at most `timeout_ms`; false when it was not within that time.
  bool Flush(int64_t timeout_ms);
  // Writes what is queued and ends the writer. Also by the destructor.
  void Stop();

  const std::string& dir() const { return dir_; }

 private:
  struct Message {
    time_t when;
    Severity severity;
    Event event;
    std::string text;
  };

  void WriterLoop();
  // Writes `batch` to the files; false (with `why`) when it could not.
  bool Write(const std::deque<Message>& batch, std::string* why);
  bool OpenCurrent(time_t when, std::string* why);
  bool StartNextFile(uint32_t date, std::string* why);
  void RemoveOldest();
  void CloseFiles();
  void AppendLine(const Message& m, std::string* out) const;

  const std::string dir_;
  const Bounds bounds_;
  std::string program_;
  uint32_t pid_ = 0;

  std::mutex mutex_;  // guards the queue and the counts below
  std::condition_variable changed_;
  std::deque<Message> queue_;
  size_t queued_bytes_ = 0;
  uint64_t left_out_ = 0;  // did not fit in the queue
  uint64_t taken_ = 0;     // messages queued or left out, since the start
  uint64_t done_ = 0;      // of those, written or given up
  bool stop_ = false;
  std::thread writer_;

  // The writer's own. The file and directory are open during a batch only;
  // `known_`: the file named stays the current one.
  os::FileHandle dir_handle_;
  os::FileHandle file_;
  std::string file_name_;
  int32_t generation_ = 0;
  uint32_t date_ = 0;
  uint64_t size_ = 0;
  bool known_ = false;
  uint64_t lost_ = 0;  // lines not written while the files failed
  bool failure_said_ = false;
};

}  // namespace trqlogd

#endif  // TRQLOGD_SERVICE_LOG_H_
