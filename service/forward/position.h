// Where a collector stands in one log: the file, the offset after the last
// record that the collector has safely, and what is needed to find that
// place again by content when a delete or replace has rewritten the file
// (its offsets then mean nothing): the length and hash of the last few
// records shipped before it.
#ifndef TRQLOGD_FORWARD_POSITION_H_
#define TRQLOGD_FORWARD_POSITION_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace trqlogd {
namespace forward {

// A stored record (with its continuation lines and line ends) by length and hash.
struct Anchor {
  uint32_t length = 0;
  uint64_t hash = 0;
  bool operator==(const Anchor& o) const { return length == o.length && hash == o.hash; }
};

// Anchors kept per position: the newest that is still in the file marks it.
constexpr size_t kAnchors = 8;

uint64_t HashBytes(const char* data, size_t length);

struct Position {
  std::string log;   // its name as in paths (UTF-8)
  std::string dir;   // the directory the service writes it to
  std::string file;  // empty: not yet in any file (start at the oldest)
  int32_t generation = 0;
  int32_t time = 0;  // the reader's file time of `file`
  uint64_t offset = 0;
  std::vector<Anchor> recent;  // newest last

  // The position after a record of `length` bytes at the current offset.
  void Pass(const char* record, size_t length);
  // The start of the file `name`.
  void Enter(const std::string& name, int32_t file_generation, int32_t file_time);
};

// The key of a log's position: the directory and the log's name.
inline std::string PositionKey(const std::string& dir, const std::string& log) { return dir + "/" + log; }

// Positions by key, as the state file holds them.
using Positions = std::map<std::string, Position>;
std::string SerializePositions(const Positions& positions);
// False with `why` when `text` is no state file of this form; nothing of a
// damaged file is taken.
bool ParsePositions(const std::string& text, Positions* positions, std::string* why);

// How a stored content is cut into what the forwarder ships: a record line
// (one that begins with a digit, as the reader takes records) with the
// continuation lines after it (lines that do not begin with a digit: the
// rest of a text that held line breaks), each with its CR LF. A line that
// comes before any record in the bytes given belongs to none and is passed
// over as the reader passes over it.
struct Cut {
  enum Kind { kRecord, kSkipped, kNeedMore } kind;
  size_t length;  // bytes the piece takes, line ends included
};
// The piece at the start of `data`. `at_end`: no byte follows `data` now;
// `finished`: none will ever follow (a newer file exists), so a last line
// without its CR LF is taken as it is.
Cut CutNext(const char* data, size_t length, bool at_end, bool finished);

// The text a record piece carries: its lines joined by a line feed, without
// the final CR LF.
std::string RecordText(const char* data, size_t length);
// The same into `out` (its buffer reused).
void RecordTextInto(const char* data, size_t length, std::string* out);

}  // namespace forward
}  // namespace trqlogd

#endif  // TRQLOGD_FORWARD_POSITION_H_
