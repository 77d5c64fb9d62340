// A log's file set: which files in its directory belong to a log, how
// they are named (<log><generation>-<yyyymmdd>.log) and in which order they
// are read. The files are read, ordered and named by the library's own
// rules (log_file_name.h), so that its reader finds them in the order they
// were written. Implemented in log_file_set.cpp.
#ifndef TRQLOGD_LOG_FILE_SET_H_
#define TRQLOGD_LOG_FILE_SET_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "os/files.h"

namespace trqlogd {

// One file of a log's file set.
struct LogFileEntry {
  std::string name;
  int32_t generation;
  int32_t date;  // yyyymmdd
  int32_t time;  // the reader's file time
  uint64_t size;
  int64_t modified;  // its last write (its newest line), seconds since 1970
  bool formatted;  // the name is the one LogFileName gives for its generation and date
  bool link;       // a symbolic link: listed, since the reader reads it, but never opened
};

// The file name of generation `generation` of `log` (UTF-8) on `date`
// (yyyymmdd).
std::string LogFileName(const std::string& log, int32_t generation, uint32_t date);

// The file set of `log` (its name in UTF-8, as in paths) in `dir`, in the
// order the reader reads it: every regular file whose name matches the
// reader's pattern <log>*.log (ASCII letters without case) and whose
// generation and date the reader reads from it, with a generation not
// below 0. Negative generations, which the
// reader puts after every other file, and names it does not read (another
// log's, or ALM-notes.log) are no part of it: this service never wrote them.
// A symbolic link by such a name is listed as one (`link`), not followed.
std::vector<LogFileEntry> ListLogFiles(const std::string& dir, const std::string& log);
std::vector<LogFileEntry> ListLogFiles(os::Handle dir, const std::string& log);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_FILE_SET_H_
