// How a line is stored in a log file, and how stored lines are read back
// and rewritten: every line ends in CR LF, and only a record's first line
// begins with a digit, the reader's mark of a record. Implemented in
// stored_lines.cpp.
#ifndef TRQLOGD_STORED_LINES_H_
#define TRQLOGD_STORED_LINES_H_

#include <stddef.h>

#include <functional>
#include <string>
#include <utility>

namespace trqlogd {

// Lines collected for one log are written when they reach this size, and at
// the end of every round of the event loop; rewrites read and write files
// in pieces of this size.
constexpr size_t kWriteBatch = 64 * 1024;

// Appends text 1 of a put-line request as it is stored: every line feed as
// carriage return and line feed (one already preceded by a carriage return
// is kept as it is), and a final carriage return and line feed when the text
// does not end in a line feed. A line that continues the text and would
// begin with a digit begins with a space instead, so that the reader never
// takes it for a record of its own.
void AppendStoredLine(const char* text, size_t length, std::string* out);

// The lines of a stored content, read in pieces of a fixed size: each line
// without its CR LF (the last may lack it). Memory holds a piece and the
// longest line, whatever the content's size.
class LineReader {
 public:
  // Reads up to `capacity` bytes into `buffer`: their count, 0 at the end,
  // below 0 on failure (errno set).
  using ReadPiece = std::function<long(char* buffer, size_t capacity)>;
  LineReader(ReadPiece read, size_t piece) : read_(std::move(read)), piece_(piece) {}
  // The next line, and whether it ended in CR LF; false at the end of the
  // content or on a failed read.
  bool Next(std::string* line, bool* ended);
  bool failed() const { return failed_; }

 private:
  ReadPiece read_;
  size_t piece_;
  std::string buffer_;
  size_t pos_ = 0;  // where the next line starts in buffer_
  bool at_end_ = false;
  bool failed_ = false;
};

// One stored line (without its CR LF) after a delete or a replace of `text`,
// appended to `out` with its CR LF when it `ended` in one; true when the line
// holds `text`. A delete (`replacement` null) leaves out such a line; a
// replace puts `*replacement` in place of every occurrence of `text`, and a
// line that was no record (did not begin with a digit) gets a space in
// front rather than begin with one.
bool RewriteLine(const std::string& line, bool ended, const std::string& text, const std::string* replacement,
                 std::string* out);

// The content of a log file after a delete or a replace of `text`, line by
// line (RewriteLine), read in pieces of `piece` bytes. `changed` counts the
// lines left out or edited.
std::string RewriteLines(const std::string& content, const std::string& text, const std::string* replacement,
                         size_t* changed, size_t piece = kWriteBatch);

}  // namespace trqlogd

#endif  // TRQLOGD_STORED_LINES_H_
