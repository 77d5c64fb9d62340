// What trqlog reads of a log file past the end of the library cursor's
// view of it: file_tail.cpp.
#ifndef TRQ_TOOLS_TRQLOG_FILE_TAIL_H_
#define TRQ_TOOLS_TRQLOG_FILE_TAIL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "TRQCommon.h"
#include "platform.h"

namespace trqlog {

// The records of a file that the cursor does not show. The library's reader
// takes a zero byte for the end of the file: its records of a file end at
// the first one, the record that holds it cut there. trqlog reads the rest
// of such a file itself, by the reader's rules (lines cut at CR LF, a line
// that begins with a digit a record): the record that holds the zero byte
// whole, and every record after it, shown after the cursor's records of the
// file and numbered on from them.
struct FileTail {
  struct Extent {
    uint64_t offset, length;
  };
  std::shared_ptr<ReadOnlyFile> file;
  bool lastCut = false;  // the cursor's last record ends at the zero byte: `last` is all of it
  Extent last = {0, 0};
  std::vector<Extent> records;  // after the cursor's last record
};

// Reads what the cursor's current file holds after the end of its view:
// from where its last record's text ends in the view. Nothing when the file
// holds no zero byte after the last record's start, and nothing when the
// file under the name no longer holds that record there (rewritten since
// the cursor mapped it).
FileTail ReadTail(const TRQLogPointer& cursor, const std::string& path);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_FILE_TAIL_H_
