// The state of one log inside LogFiles (log_files.h): its directory and
// current file, the lines it collected, its place in the bound of open
// files and what it holds back while its file is rewritten. Shared by the
// files that implement LogFiles (log_files.cpp, log_file_open.cpp,
// open_file_budget.cpp, log_write.cpp, log_flush.cpp, log_rewriter.cpp),
// and by nothing else.
#ifndef TRQLOGD_LOG_STATE_H_
#define TRQLOGD_LOG_STATE_H_

#include <stdint.h>
#include <time.h>

#include <deque>
#include <list>
#include <string>

#include "log_files.h"
#include "os/files.h"

namespace trqlogd {

struct LogFiles::Log {
  std::string name;       // as it came, ANSI bytes
  std::string path_name;  // UTF-8, for paths
  std::string dir;        // the directory in use
  bool fallback = false;
  time_t retry_at = 0;
  os::Handle handle = os::kNoHandle;  // of the current file
  std::string file;                   // name of the current file
  int32_t generation = 0;
  uint32_t date = 0;
  uint64_t size = 0;        // bytes in the current file
  bool reuse = true;        // the next open may continue the newest file of today
  time_t failed_until = 0;  // no directory could be used: lines are dropped until then
  bool unsynced = false;
  std::string pending;  // whole stored lines not yet written
  uint64_t pending_lines = 0;
  bool parked = false;  // its file was closed for the bound: the next line goes on in it
  // Its file is being rewritten: the lines and requests that come meanwhile
  // wait here, in order.
  bool rewriting = false;
  struct Held {
    enum Request { kLine, kDelete, kReplace } request;
    std::string text, replacement;
  };
  std::deque<Held> held;
  bool in_open = false;  // in LogFiles::open_, at `place`
  std::list<Log*>::iterator place;
  time_t touched = 0;  // when it was last written (Touch)
};

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_STATE_H_
