// The oracle of the writing tests: each line carries its writer and a
// sequence number ("#<writer>:<seq>#"), and one tally counts, per writer,
// the lines missing, duplicated and out of order. Two checkers feed it: one
// sees every record that a service stand-in receives (NumberedLines), the
// other reads the log files that the real service wrote (LineChecker) and
// also counts torn lines.
#ifndef TRQ_TEST_SUPPORT_NUMBERED_LINES_H_
#define TRQ_TEST_SUPPORT_NUMBERED_LINES_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log_record.h"
#include "test_support.h"

namespace trq_suite {

// Reads the marker "#<writer>:<seq>#" at the start of `text`.
inline bool ParseMarker(const char* text, int* writer, int* seq) {
  char end = 0;
  return sscanf(text, "#%d:%d%c", writer, seq, &end) == 3 && end == '#';
}

// Which of writers x per_writer numbered lines arrived, how often, and in
// which order. Order is kept per stream: a checker that reads several
// connections at once names each connection a stream of its own.
class SequenceTally {
 public:
  SequenceTally(int writers, int per_writer)
      : writers_(writers), per_writer_(per_writer), seen_(static_cast<size_t>(writers) * per_writer, 0) {}

  bool Known(int writer, int seq) const { return writer >= 0 && writer < writers_ && seq >= 0 && seq < per_writer_; }
  // Takes line `seq` of `writer` (Known) as it arrived on `stream`.
  void Saw(size_t stream, int writer, int seq) {
    if (seen_[Index(writer, seq)]++ > 0) ++duplicates_;
    auto key = std::make_pair(stream, writer);
    auto last = last_.find(key);
    if (last != last_.end() && seq <= last->second) ++reordered_;
    last_[key] = seq;
  }
  // How often line `seq` of `writer` arrived.
  int Count(int writer, int seq) const { return seen_[Index(writer, seq)]; }

  int writers() const { return writers_; }
  int per_writer() const { return per_writer_; }
  size_t expected() const { return seen_.size(); }
  size_t duplicates() const { return duplicates_; }
  size_t reordered() const { return reordered_; }
  size_t missing() const {
    size_t n = 0;
    for (int s : seen_) n += s == 0 ? 1 : 0;
    return n;
  }

 private:
  size_t Index(int writer, int seq) const { return static_cast<size_t>(writer) * per_writer_ + seq; }

  int writers_;
  int per_writer_;
  std::vector<int> seen_;
  std::map<std::pair<size_t, int>, int> last_;  // (stream, writer): last sequence
  size_t duplicates_ = 0, reordered_ = 0;
};

// ---- Records as a service stand-in receives them ------------------------------------

constexpr char kInitName[] = "SUITE";
constexpr char kLogName[] = "SLOG";

// The text of line `seq` of writer `writer`, as the test hands it to the
// library.
inline trq_test::Text NumberedText(int writer, int seq) {
  char text[48];
  snprintf(text, sizeof text, "#%d:%d#", writer, seq);
  return trq_test::W(text);
}

// Checks records from several connections at once.
class NumberedLines {
 public:
  NumberedLines(int writers, int perWriter) : tally_(writers, perWriter) {}

  // Checks one record as it arrived on connection `connection`. Order is
  // kept per connection: the records of a new connection may be read before
  // the last ones of the connection it replaced.
  void Check(size_t connection, const uint8_t* r) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++records_;
    int writer = -1, seq = -1;
    if (!WellFormed(r, &writer, &seq)) {
      ++misframed_;
      return;
    }
    tally_.Saw(connection, writer, seq);
  }

  size_t records() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
  }
  size_t misframed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return misframed_;
  }
  size_t duplicates() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tally_.duplicates();
  }
  size_t reordered() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tally_.reordered();
  }
  size_t missing() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tally_.missing();
  }
  size_t expected() const { return tally_.expected(); }

 private:
  // A record is whole when its length word, request code, names and fields
  // are what a writer sends, and text 1 is one line holding one marker of a
  // known writer and sequence.
  bool WellFormed(const uint8_t* r, int* writer, int* seq) const {
    using namespace trq::record;
    if (GetU16(r + kLengthOffset) != kSize || GetU16(r + kRequestOffset) != kPutLine) return false;
    if (GetU16(r + kReserved2Offset) != 0 || GetU32(r + kReserved4Offset) != 0) return false;
    size_t init = FieldLength(r + kInitNameOffset, kInitNameSize);
    size_t log = FieldLength(r + kLogNameOffset, kLogNameSize);
    size_t text = FieldLength(r + kText1Offset, kTextSize);
    if (init >= kInitNameSize || log >= kLogNameSize || text >= kTextSize) return false;
    if (FieldLength(r + kText2Offset, kTextSize) != 0) return false;
    if (std::string(reinterpret_cast<const char*>(r + kInitNameOffset), init) != kInitName) return false;
    if (std::string(reinterpret_cast<const char*>(r + kLogNameOffset), log) != kLogName) return false;
    std::string line(reinterpret_cast<const char*>(r + kText1Offset), text);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
    size_t open = line.find(",#");
    if (open == std::string::npos || line.find(",#", open + 1) != std::string::npos) return false;
    return ParseMarker(line.c_str() + open + 1, writer, seq) && tally_.Known(*writer, *seq);
  }

  std::mutex mutex_;
  SequenceTally tally_;
  size_t records_ = 0, misframed_ = 0;
};

// ---- Lines as the real service stored them ----------------------------------------------

constexpr char kServiceInit[] = "SUITESVC";
constexpr char kServiceLog[] = "SVC";

// The text of line `seq` of client `client` as it is sent: a time stamp, so
// that the reader takes it for a record, the marker, a filler that a torn
// line would lack, and the line feed.
inline std::string LineText(int client, int seq) {
  char text[128];
  snprintf(text, sizeof text, "2020/01/01 00:00:00 +00:00,SUITE,#%d:%d#,%s\n", client, seq,
           "0123456789abcdefghijklmnopqrstuvwxyz");
  return text;
}

struct Tally {
  size_t lines = 0;       // lines read back
  size_t missing = 0;     // expected and not found
  size_t duplicates = 0;  // found more than once
  size_t reordered = 0;   // found after a later line of its client
  size_t torn = 0;        // no line that any client sent
  size_t unexpected = 0;  // found though its send was refused
};

class LineChecker {
 public:
  LineChecker(int clients, int per_client) : tally_(clients, per_client) {}

  // Takes the whole content of one log file, files in the reader's order.
  void Feed(const std::string& content) {
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) {
        // The file does not end in a whole line.
        ++torn_;
        break;
      }
      Line(content.substr(pos, end - pos));
      pos = end + 2;
    }
  }

  // Counts the missing lines. `sent(client, seq)` tells whether the line
  // was taken by the transport (the default: every line).
  template <typename Sent>
  Tally Finish(Sent sent) const {
    Tally t;
    t.lines = lines_;
    t.torn = torn_;
    t.duplicates = tally_.duplicates();
    t.reordered = tally_.reordered();
    for (int c = 0; c < tally_.writers(); ++c) {
      for (int s = 0; s < tally_.per_writer(); ++s) {
        int n = tally_.Count(c, s);
        bool expected = sent(c, s);
        if (expected && n == 0) ++t.missing;
        if (!expected && n > 0) ++t.unexpected;
      }
    }
    return t;
  }
  Tally Finish() const {
    return Finish([](int, int) { return true; });
  }
  // The missing lines as ranges per client ("client 2: 100..180"), for a
  // failure message.
  template <typename Sent>
  std::string MissingRanges(Sent sent) const {
    std::string out;
    for (int c = 0; c < tally_.writers(); ++c) {
      int start = -1;
      for (int s = 0; s <= tally_.per_writer(); ++s) {
        bool missing = s < tally_.per_writer() && sent(c, s) && tally_.Count(c, s) == 0;
        if (missing && start < 0) start = s;
        if (!missing && start >= 0) {
          out += "client " + std::to_string(c) + ": " + std::to_string(start) + ".." + std::to_string(s - 1) + "\n";
          start = -1;
        }
      }
    }
    return out;
  }

 private:
  void Line(const std::string& line) {
    ++lines_;
    int client = -1, seq = -1;
    const char* marker = strstr(line.c_str(), ",#");
    if (marker == nullptr || !ParseMarker(marker + 1, &client, &seq) || !tally_.Known(client, seq) ||
        line + "\n" != LineText(client, seq)) {
      ++torn_;
      return;
    }
    tally_.Saw(0, client, seq);  // one stream: the files in the reader's order
  }

  SequenceTally tally_;
  size_t lines_ = 0, torn_ = 0;
};

}  // namespace trq_suite

#endif  // TRQ_TEST_SUPPORT_NUMBERED_LINES_H_
