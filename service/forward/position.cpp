/*
 * Turns stored log bytes into records and keeps a restartable place among them. CutNext measures
 * the next piece of a buffer, RecordTextInto turns a record piece into the text to ship, and
 * Position::Pass moves the offset over a record's raw bytes and remembers their hash.
 * SerializePositions and ParsePositions carry the places to and from text, and must agree on field
 * order and escaping. Nothing is held between calls except in the objects the caller passes in.
 */
#include "position.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/record_fields.h"

namespace trqlogd {
namespace forward {
namespace {

constexpr char kHeader[] = "trqlogd forward positions 1";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Fields are tab-separated; '%', tab and line ends in them are written %XX.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reverses Escape: "%09" becomes a tab. A '%' without two hex digits after it fails the call, and
// `out` then holds only the part decoded so far.
bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    out->push_back(static_cast<char>(strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return true;
}

bool Number(const std::string& s, int64_t low, int64_t high, int64_t* value) {
  // Twenty characters are enough for the longest int64_t, a minus sign and 19 digits.
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  long long n = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || n < low || n > high) return false;
  *value = n;
  return true;
}

// The end of the line that starts at `at` (the index after its CR LF), or
// npos when its CR LF is not in the bytes.
size_t LineEnd(const char* data, size_t length, size_t at) {
  // Stopping one byte early keeps data[i + 1] in bounds; a CR that is the last byte does not end a
  // line yet.
  for (size_t i = at; i + 1 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') return i + 2;
  }
  return std::string::npos;
}

}  // namespace

// The hashes are saved in the positions text, so a change to this function would leave saved
// anchors matching nothing.
uint64_t HashBytes(const char* data, size_t length) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

void Position::Pass(const char* record, size_t length) {
  // The hash covers the raw piece with its line ends, not the text made by RecordTextInto.
  recent.push_back({static_cast<uint32_t>(length), HashBytes(record, length)});
  if (recent.size() > kAnchors) recent.erase(recent.begin());
  offset += length;
}

void Position::Enter(const std::string& name, int32_t file_generation, int32_t file_time) {
  file = name;
  generation = file_generation;
  time = file_time;
  offset = 0;
  // The anchors describe records of the file being left; `log` and `dir` stay as they are.
  recent.clear();
}

std::string SerializePositions(const Positions& positions) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& entry : positions) {
    const Position& p = entry.second;
    out += Escape(p.log) + "\t" + Escape(p.dir) + "\t" + Escape(p.file) + "\t" + std::to_string(p.generation) + "\t" +
           std::to_string(p.time) + "\t" + std::to_string(p.offset) + "\t";
    for (size_t i = 0; i < p.recent.size(); ++i) {
      out += (i > 0 ? "," : "") + std::to_string(p.recent[i].length) + ":" + std::to_string(p.recent[i].hash);
    }
    out += "\n";
  }
  return out;
}

bool ParsePositions(const std::string& text, Positions* positions, std::string* why) {
  std::vector<std::string> lines = trq_tools::SplitAll(text, '\n');
  if (lines.empty() || lines[0] != kHeader) {
    *why = "not a positions file of this version";
    return false;
  }
  // Filled apart and swapped in at the end, so a damaged line leaves the caller's positions
  // untouched.
  Positions read;
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    std::vector<std::string> f = trq_tools::SplitAll(lines[n], '\t');
    Position p;
    int64_t generation, time, offset;
    // The field count is tested first because the later tests index up to f[5], and f[6] is read
    // only when `ok` holds.
    bool ok = f.size() == 7 && Unescape(f[0], &p.log) && !p.log.empty() && Unescape(f[1], &p.dir) &&
              Unescape(f[2], &p.file) && Number(f[3], INT32_MIN, INT32_MAX, &generation) &&
              Number(f[4], INT32_MIN, INT32_MAX, &time) && Number(f[5], 0, INT64_MAX, &offset);
    if (ok && !f[6].empty()) {
      for (const std::string& a : trq_tools::SplitAll(f[6], ',')) {
        size_t colon = a.find(':');
        int64_t length;
        char* end = nullptr;
        if (colon == std::string::npos || !Number(a.substr(0, colon), 1, UINT32_MAX, &length)) {
          ok = false;
          break;
        }
        errno = 0;
        // Parsed apart from Number, whose int64_t result cannot hold the upper half of the hash
        // values.
        uint64_t hash = strtoull(a.c_str() + colon + 1, &end, 10);
        // With no digits after the colon strtoull returns 0 and leaves `end` at the terminator, so
        // "12:" needs the size test to be refused.
        if (errno != 0 || *end != 0 || colon + 1 == a.size()) {
          ok = false;
          break;
        }
        p.recent.push_back({static_cast<uint32_t>(length), hash});
      }
    }
    if (!ok || p.recent.size() > kAnchors) {
      *why = "line " + std::to_string(n + 1) + " is damaged";
      return false;
    }
    p.generation = static_cast<int32_t>(generation);
    p.time = static_cast<int32_t>(time);
    p.offset = static_cast<uint64_t>(offset);
    // When two lines have the same key, the later one wins.
    read[PositionKey(p.dir, p.log)] = p;
  }
  positions->swap(read);
  return true;
}

// `data` must start at a line start. For "5 a\r\nb\r\n7 c\r\n" the first line ends at 5, "b" is a
// continuation that moves the end to 8, and the '7' there closes the record: {kRecord, 8}.
// kNeedMore has length 0: nothing is consumed, and the same start must be offered again with more
// bytes.
Cut CutNext(const char* data, size_t length, bool at_end, bool finished) {
  if (length == 0) return {Cut::kNeedMore, 0};
  size_t end = LineEnd(data, length, 0);
  if (end == std::string::npos) {
    // A line without its CR LF: the service is writing it, unless the file
    // is finished.
    if (at_end && finished) return {IsDigit(data[0]) ? Cut::kRecord : Cut::kSkipped, length};
    return {Cut::kNeedMore, 0};
  }
  if (!IsDigit(data[0])) return {Cut::kSkipped, end};
  // The record's continuation lines, up to the next record.
  for (;;) {
    // Bytes that stop exactly at a line end do not show whether a continuation follows, so more
    // are needed unless this is the end of what is stored.
    if (end == length) {
      // The service writes a text with its continuation lines at once, so
      // at the end of what is stored the record is whole.
      return at_end ? Cut{Cut::kRecord, end} : Cut{Cut::kNeedMore, 0};
    }
    if (IsDigit(data[end])) return {Cut::kRecord, end};
    size_t next = LineEnd(data, length, end);
    if (next == std::string::npos) {
      if (at_end && finished) return {Cut::kRecord, length};
      if (at_end) return {Cut::kRecord, end};  // a continuation being written joins no record: it is passed over later
      return {Cut::kNeedMore, 0};
    }
    end = next;
  }
}

std::string RecordText(const char* data, size_t length) {
  std::string out;
  RecordTextInto(data, length, &out);
  return out;
}

// "5 a\r\nb\r\n" gives "5 a\nb". Just one final CR LF is dropped, and a CR without an LF after it
// is kept. `data` must not point into `out`, which is cleared before the copying.
void RecordTextInto(const char* data, size_t length, std::string* out) {
  if (length >= 2 && data[length - 2] == '\r' && data[length - 1] == '\n') length -= 2;
  out->clear();
  // Copied a line at a time; each inner CR LF becomes LF.
  size_t from = 0;
  for (;;) {
    const void* cr = memchr(data + from, '\r', length - from);
    size_t at = cr == nullptr ? length : static_cast<size_t>(static_cast<const char*>(cr) - data);
    if (at == length) {
      out->append(data + from, length - from);
      return;
    }
    bool line_end = at + 1 < length && data[at + 1] == '\n';
    // For a CR LF the CR is left out and `from` lands on the LF, which the next append copies; a
    // lone CR is copied here by the extra 1.
    out->append(data + from, at - from + (line_end ? 0 : 1));
    from = at + 1;
  }
}

}  // namespace forward
}  // namespace trqlogd
