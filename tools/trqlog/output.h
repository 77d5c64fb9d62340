// What trqlog writes and how: its standard output, collected and written
// through the platform seam (platform.h) in pieces, its messages on standard
// error, and a record's text made safe for a terminal. The text conversions
// between the library's UTF-16 and trqlog's UTF-8 live here too.
#ifndef TRQ_TOOLS_TRQLOG_OUTPUT_H_
#define TRQ_TOOLS_TRQLOG_OUTPUT_H_

#include <string>
#include <string_view>

#include "TRQCommon.h"

namespace trqlog {

using Text = std::basic_string<TRQ_WCHAR>;

Text Widen(const std::string& utf8);
std::string Narrow(const Text& text);

// Standard output: collected, and written once a piece is full or on
// FlushOut. Output that cannot be written ends the program with
// kExitReadError.
void FlushOut();
void OutText(std::string_view text);
// Standard error, after what is collected for standard output.
void OutError(const std::string& text);

// printf to standard output, and to standard error.
__attribute__((format(printf, 1, 2))) void Out(const char* format, ...);
__attribute__((format(printf, 1, 2))) void Err(const char* format, ...);

// An error code as "0x27000107".
std::string Hex(unsigned int code);

// A record's text made safe for a terminal: every C0 control character and
// DEL shown as an escape (\r, \t, \x1b), so that no record can move the
// cursor, retitle the window or draw over another record. A backslash is
// doubled only where it would otherwise read as the start of an escape, so
// that paths such as D:\Prod\LOG keep their look and the text stays
// unambiguous. The text may come in pieces: a backslash at the end of one
// waits for the first byte of the next.
class ControlEscaper {
 public:
  void Add(std::string_view text, std::string* out);
  // The end of the text: a backslash last in it stands alone.
  void End(std::string* out);

 private:
  bool backslash_ = false;
};

// The whole of a text escaped so.
std::string EscapeControls(std::string_view text);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_OUTPUT_H_
