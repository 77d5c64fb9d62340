// trqlog's view of a log (Reader): the library's cursor over the log's files
// (TRQOpenLog2 ... TRQCloseLog), with the records of a file that the cursor
// does not show read by trqlog itself (file_tail.h), the filters of
// --kind, --since and --until, and the records' time stamps. reader.cpp.
#ifndef TRQ_TOOLS_TRQLOG_READER_H_
#define TRQ_TOOLS_TRQLOG_READER_H_

#include <string.h>

#include <string>
#include <vector>

#include "TRQCommon.h"
#include "file_tail.h"
#include "options.h"
#include "output.h"
#include "record.h"

namespace trqlog {

// A time stamp as the library reads it ("2018/04/05 10:24:44 +09:00");
// false when it does not parse.
bool ParseTime(const std::string& text, long* value);

// The record time of a record: its stamp, -1 when it does not parse.
long RecordTime(const std::string& record);

class Reader {
 public:
  explicit Reader(const Options& options) : options_(options) { memset(&cursor_, 0, sizeof cursor_); }
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the log; prints the reason and returns an exit status on failure.
  // `*empty` tells a log without records (not a failure).
  int Open(bool quietWithoutFiles, bool* empty);

  // The record under the cursor; false when there is none. A record that
  // trqlog reads itself past the end of the cursor's view of the file
  // (FileTail), or one of kPieceBytes or more, is read from its bytes.
  bool Get(Record* record);

  // Whether the record passes --kind, --since and --until.
  bool Matches(const Record& whole) const;

  // The cursor's moves, over the records trqlog reads itself too.
  unsigned int Seek(unsigned int mode, long time, long count);

  // The directory of the log's files (ending in a separator or not).
  std::string Directory() const { return options_.dir.empty() ? directory_ : options_.dir; }

  // Where the cursor stands: the file and the record in it.
  std::string File() const { return Narrow(Text(cursor_.curFile, cursor_.curFile + 32).c_str()); }
  int Line() const { return cursor_.curLine + extra_; }
  void Close() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
  }

 private:
  bool OnRecord() const {
    return cursor_.view != nullptr && cursor_.lineIndex != nullptr && cursor_.curLine >= 1 &&
           cursor_.curLine <= cursor_.lineCount;
  }

  // The current file's tail, read once for each file the cursor maps.
  const FileTail& Tail();
  int ExtraCount() { return OnRecord() ? static_cast<int>(Tail().records.size()) : 0; }

  unsigned int ToCursorLine(long line);
  unsigned int ToLine(long target);
  unsigned int Move(long n);
  unsigned int SeekTimeAfter(long time);

  const Options& options_;
  TRQLogPointer cursor_;
  std::vector<TRQ_WCHAR> buffer_ = std::vector<TRQ_WCHAR>(4096);
  std::string directory_;
  int extra_ = 0;  // above 0: on that record of the tail (the cursor stands on its last record)
  FileTail tail_;
  const char* tailView_ = nullptr;
  int tailCount_ = -1;
  std::string tailFile_;
};

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_READER_H_
