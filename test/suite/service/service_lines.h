// The oracle of the service suite: each line's text carries its client and
// a sequence number, and a checker reads the log files back and counts, per
// client, the lines missing, duplicated, out of order and torn (a line that
// is not exactly a text some client sent).
#ifndef TRQ_TEST_SUITE_SERVICE_LINES_H_
#define TRQ_TEST_SUITE_SERVICE_LINES_H_

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace trq_suite {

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
  LineChecker(int clients, int per_client)
      : clients_(clients), per_client_(per_client), seen_(static_cast<size_t>(clients) * per_client, 0),
        last_(static_cast<size_t>(clients), -1) {}

  // Takes the whole content of one log file, files in the reader's order.
  void Feed(const std::string& content) {
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) {
        // The file does not end in a whole line.
        ++tally_.torn;
        break;
      }
      Line(content.substr(pos, end - pos));
      pos = end + 2;
    }
  }

  // Counts the missing lines. `sent(client, seq)` tells whether the line
  // was taken by the transport (the default: every line).
  template <typename Sent>
  Tally Finish(Sent sent) {
    Tally t = tally_;
    for (int c = 0; c < clients_; ++c) {
      for (int s = 0; s < per_client_; ++s) {
        int n = seen_[static_cast<size_t>(c) * per_client_ + s];
        bool expected = sent(c, s);
        if (expected && n == 0) ++t.missing;
        if (!expected && n > 0) ++t.unexpected;
      }
    }
    return t;
  }
  // The missing lines as ranges per client ("client 2: 100..180"), for a
  // failure message.
  template <typename Sent>
  std::string MissingRanges(Sent sent) const {
    std::string out;
    for (int c = 0; c < clients_; ++c) {
      int start = -1;
      for (int s = 0; s <= per_client_; ++s) {
        bool missing = s < per_client_ && sent(c, s) && seen_[static_cast<size_t>(c) * per_client_ + s] == 0;
        if (missing && start < 0) start = s;
        if (!missing && start >= 0) {
          out += "client " + std::to_string(c) + ": " + std::to_string(start) + ".." + std::to_string(s - 1) + "\n";
          start = -1;
        }
      }
    }
    return out;
  }
  Tally Finish() {
    return Finish([](int, int) { return true; });
  }

 private:
  void Line(const std::string& line) {
    ++tally_.lines;
    int client = -1, seq = -1;
    const char* marker = strstr(line.c_str(), ",#");
    if (marker == nullptr || sscanf(marker, ",#%d:%d#", &client, &seq) != 2 || client < 0 || client >= clients_ ||
        seq < 0 || seq >= per_client_ || line + "\n" != LineText(client, seq)) {
      ++tally_.torn;
      return;
    }
    if (seen_[static_cast<size_t>(client) * per_client_ + seq]++ > 0) ++tally_.duplicates;
    if (seq <= last_[static_cast<size_t>(client)]) ++tally_.reordered;
    last_[static_cast<size_t>(client)] = seq;
  }

  int clients_;
  int per_client_;
  std::vector<int> seen_;
  std::vector<int> last_;
  Tally tally_;
};

}  // namespace trq_suite

#endif  // TRQ_TEST_SUITE_SERVICE_LINES_H_
