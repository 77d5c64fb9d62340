// trqlog's platform seam: what the tool needs from the system beyond the
// library's interface. platform_posix.cpp and platform_win32.cpp implement
// it, side by side, to this text; the rest of trqlog includes no system
// header of either platform. Text crosses the seam as UTF-8.
//
// Every function is safe to call from the one thread trqlog runs, keeps
// nothing of its arguments and reports failure only through its result.
#ifndef TRQ_TOOLS_TRQLOG_PLATFORM_H_
#define TRQ_TOOLS_TRQLOG_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace trqlog {

enum class Stream { kOutput, kError };

// Call first. On Windows it puts the C library's standard output and error
// into binary mode, so that text printed through them, too, ends its lines
// in LF as off Windows rather than in CR LF. Off Windows it does nothing.
void SetUpStandardStreams();

// Writes `utf8` to standard output or standard error and flushes it, after
// anything the C library's stream of the same name still holds.
//
// A Windows console gets the text as UTF-16 (WriteConsoleW), so that every
// character shows whatever the console's code page; bytes that are not
// UTF-8 show as U+FFFD there. Anything else (a pipe, a file, a terminal off
// Windows) gets the bytes as they are, with no line-end translation: the
// same bytes in both builds, each line ending in LF.
//
// Returns false when not all of it could be written (the reader of a pipe
// went away, a full disk).
bool Write(Stream stream, const std::string& utf8);

// The program's arguments, the program's name first, as UTF-8. On Windows
// they are read from the wide command line, so that a log name, a directory
// or a time with characters outside the ANSI code page arrives whole; should
// that fail, and off Windows, they are `argv` as it is.
std::vector<std::string> Arguments(int argc, char** argv);

// Which file a name stands for at one moment, and how long it was: a file
// rewritten to a temporary file and renamed over the old one is another
// file under the same name. `volume` and `file` together name the file
// (device and inode; on Windows the volume serial number and the file
// index).
struct FileIdentity {
  bool known = false;  // false: the file could not be looked at
  uint64_t volume = 0;
  uint64_t file = 0;
  uint64_t size = 0;
};

// The identity of the file at `path` (UTF-8). Looking never stands in a
// writer's way: on Windows the file is opened for its attributes only and
// shared for reading, writing and deleting, so a service may append to it,
// rename over it or remove it meanwhile.
FileIdentity IdentityOf(const std::string& path);

// Whether `path` (UTF-8) is a directory.
bool IsDirectory(const std::string& path);

// A file opened for reading at any offset, shared with writers as the
// library's reader shares it (reading and writing; on Windows deleting too,
// so a service may rename a rewrite over it meanwhile). Not copyable.
class ReadOnlyFile {
 public:
  // Opens the file at `path` (UTF-8); ok() tells whether it could be.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool ok() const;
  // Reads up to `length` bytes at `offset` into `out`: the count read, less
  // than `length` only at the end of the file, 0 there and on a failure.
  size_t ReadAt(uint64_t offset, char* out, size_t length);

 private:
  intptr_t handle_;
};

// `length` bytes of text in the ANSI code page (as a log file holds it)
// in UTF-8, converted as the library's reader converts a record; a zero
// byte stays one.
std::string AnsiToUtf8(const char* text, size_t length);

}  // namespace trqlog

#endif  // TRQ_TOOLS_TRQLOG_PLATFORM_H_
