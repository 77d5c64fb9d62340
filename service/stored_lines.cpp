// Stored lines (stored_lines.h): the stored form of a line, and lines read
// back and rewritten.
#include "stored_lines.h"

#include <string.h>

#include <algorithm>

namespace trqlogd {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendStoredLine(const char* text, size_t length, std::string* out) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) {
      out->append(p, static_cast<size_t>(end - p));
      break;
    }
    out->append(p, static_cast<size_t>(lf - p));
    if (lf > text && lf[-1] == '\r') {
      out->push_back('\n');
    } else {
      out->append("\r\n", 2);
    }
    p = lf + 1;
    // The reader takes every line that begins with a digit for a record of
    // its own: a line that continues this text gets a space in front of such
    // a digit, so that no text can forge a record (say, a time stamp after a
    // line feed).
    if (p < end && IsDigit(*p)) out->push_back(' ');
  }
  if (length == 0 || text[length - 1] != '\n') out->append("\r\n", 2);
}

bool LineReader::Next(std::string* line, bool* ended) {
  size_t scan = pos_;
  for (;;) {
    size_t end = buffer_.find("\r\n", scan);
    if (end != std::string::npos) {
      line->assign(buffer_, pos_, end - pos_);
      *ended = true;
      pos_ = end + 2;
      return true;
    }
    if (at_end_) {
      if (pos_ == buffer_.size()) return false;
      line->assign(buffer_, pos_, std::string::npos);
      *ended = false;
      pos_ = buffer_.size();
      return true;
    }
    // The last byte may be the CR of a line end whose LF comes next.
    scan = buffer_.size() > pos_ ? buffer_.size() - 1 - pos_ : 0;
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t had = buffer_.size();
    buffer_.resize(had + piece_);
    long n = read_(&buffer_[had], piece_);
    buffer_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) at_end_ = true;
  }
}

bool RewriteLine(const std::string& line, bool ended, const std::string& text, const std::string* replacement,
                 std::string* out) {
  if (replacement == nullptr) {
    if (line.find(text) != std::string::npos) return true;
    *out += line;
    if (ended) out->append("\r\n", 2);
    return false;
  }
  size_t start = out->size(), from = 0;
  for (size_t hit; (hit = line.find(text, from)) != std::string::npos; from = hit + text.size()) {
    out->append(line, from, hit - from);
    *out += *replacement;
  }
  out->append(line, from, std::string::npos);
  // A line that is no record (a continuation, say) stays none: a
  // replacement must not make it begin with a digit.
  bool was_record = !line.empty() && IsDigit(line[0]);
  if (from > 0 && !was_record && out->size() > start && IsDigit((*out)[start])) out->insert(start, 1, ' ');
  if (ended) out->append("\r\n", 2);
  return from > 0;
}

std::string RewriteLines(const std::string& content, const std::string& text, const std::string* replacement,
                         size_t* changed, size_t piece) {
  size_t at = 0;
  LineReader reader(
      [&](char* buffer, size_t capacity) {
        size_t n = std::min(capacity, content.size() - at);
        memcpy(buffer, content.data() + at, n);
        at += n;
        return static_cast<long>(n);
      },
      piece);
  std::string out, line;
  *changed = 0;
  bool ended = false;
  while (reader.Next(&line, &ended)) *changed += RewriteLine(line, ended, text, replacement, &out) ? 1 : 0;
  return out;
}

}  // namespace trqlogd
