// The forwarder's platform seam: the machine's name, the few file calls it
// makes beside the log files' listing (log_files.h), stream sockets with
// time limits, and a monotonic clock. fwd_os_posix.cpp implements it with
// POSIX; a Windows build implements the same declarations with Win32 and
// Winsock, and nothing else of the forwarder changes.
#ifndef TRQLOGD_FORWARD_FWD_OS_H_
#define TRQLOGD_FORWARD_FWD_OS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace trqlogd {
namespace forward {
namespace fos {

// The machine's name as the system gives it; "-" when it gives none.
std::string HostName();

// Milliseconds of a clock that never goes back.
int64_t MonotonicMs();
// Milliseconds since 1970 (UTC), for the times shown in the statistics.
int64_t WallMs();

// Reads up to `capacity` bytes at `offset` of the file at `path`: the bytes
// read (0 at or past the end), or -1 when the file cannot be read (then
// `why`). The file is opened and closed again: the service may rewrite or
// remove it at any time, and no descriptor of ours keeps an old copy alive.
long ReadAt(const std::string& path, uint64_t offset, char* buffer, size_t capacity, std::string* why);
// The file's size; false when it cannot be read.
bool FileSize(const std::string& path, uint64_t* size);
// The whole file; false (with `why`) when it cannot be read, `*missing` true
// when it is not there.
bool ReadWhole(const std::string& path, std::string* content, bool* missing, std::string* why);
// How a file of the state directory was read.
enum class StateRead {
  kRead,      // `content` holds the whole file
  kMissing,   // nothing is at the path
  kNotAFile,  // a link, a directory, a FIFO or a device stands there (`why`
              // says which): it is not ours
  kTooLarge,  // a regular file larger than the bound: not ours either
  kFailed,    // a regular file that cannot be read now (`why`)
};
// Reads a file of the state directory, which whoever may write there can
// replace: the path is opened without following a link (a reparse point on
// Windows) and without waiting for a writer (a FIFO), and the opened file
// itself is checked to be a regular file of at most `max_bytes`; nothing
// more than that is ever read.
StateRead ReadStateFile(const std::string& path, size_t max_bytes, std::string* content, std::string* why);
// Renames `from` to `to` (no file at `to` is replaced); false with `why`.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* why);
// Writes `content` to a temporary file beside `path` and renames it over
// `path`: the file at `path` is always either the old or the new content,
// whole. kDurable also flushes the file and the rename to disk before it
// returns (positions must survive a power cut); kReplaceOnly leaves that
// to the system, for a file rewritten often by a thread that must not wait
// for the disk (the statistics). `posix_mode`: the mode of a file made on
// POSIX (before the umask); Windows has no mode bits.
enum class Durability { kDurable, kReplaceOnly };
bool WriteAtomically(const std::string& path, const std::string& content, std::string* why, int posix_mode = 0600,
                     Durability durability = Durability::kDurable);
// Makes the directory and its parents (mode 0700 for those it makes).
bool MakeDirectories(const std::string& path, std::string* why);

// A connected stream socket; kNoSocket when none.
using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Connects to `host` (a name, IPv4 or IPv6 address) at `port`, trying each
// address the name has, within `timeout_ms` each. kNoSocket with `why`.
Socket Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* why);
// Sends all `length` bytes, waiting at most `timeout_ms` for room each time
// the socket is full. False with `why` when the peer is gone or too slow.
bool SendAll(Socket s, const char* data, size_t length, int timeout_ms, std::string* why);
// Waits at most `timeout_ms` (0: not at all) for bytes: their count, 0 when
// the peer closed, kTimedOut when none came, kFailed (with `why`) on error.
constexpr long kTimedOut = -2;
constexpr long kFailed = -1;
long Receive(Socket s, char* buffer, size_t capacity, int timeout_ms, std::string* why);
// Of the `written` bytes sent on `s` so far, how many the system still
// holds: not yet sent, or sent and not yet acknowledged by the peer's
// system. Linux reads it off the socket (SIOCOUTQ); Windows from the
// socket's TCP_INFO where the system has it (10, version 1703 on), else
// *held is a bound from the send buffer that Connect set (so a byte
// counts only once that much was sent after it; see fwd_os_win32.cpp).
// False with `why` when the connection is known to be no longer
// established: then nothing more of it counts as taken.
bool Unacknowledged(Socket s, uint64_t written, uint64_t* held, std::string* why);
void Close(Socket s);

}  // namespace fos
}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_FWD_OS_H_
