// --follow: how far following has come (Position), and one round of it.
// follow.cpp.
#ifndef TRQ_TOOLS_TRQLOG_FOLLOW_H_
#define TRQ_TOOLS_TRQLOG_FOLLOW_H_

#include <stddef.h>

#include <set>
#include <string>
#include <vector>

#include "options.h"
#include "platform.h"
#include "reader.h"
#include "record.h"

namespace trqlog {

using RecordHash = size_t;

// How far following has come: the file of the last record passed (printed,
// or left out by a filter), the records of that file passed so far (by the
// hash of their text, records 1 to `line`), that file's identity when it
// was read, unknown when it could not be taken safely, and the files passed
// to their end before it.
struct Position {
  std::string file;
  int line = 0;   // 0: nothing passed yet
  long time = 0;  // the record time of the last record passed
  std::vector<RecordHash> passed;
  FileIdentity identity;
  std::set<std::string> left;
};

// Takes the record under the cursor as passed. In a file not followed
// before, the records ahead of it count as passed too.
void Pass(Reader& reader, const Record& record, Position* position);

// One round of following. The reader sees appended records and new files
// only when it opens the log again: this opens it, goes back from the last
// record to the file of the last record passed, and prints what came after
// it. When that file was rewritten since, the records already passed are
// found in it by their text (FindFirstNotPassed).
void PrintNewRecords(const Options& options, Position* position);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_FOLLOW_H_
