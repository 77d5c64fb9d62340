#include "services_file_edit.h"

#include <ctype.h>
#include <stdio.h>

#include <vector>

#include "log_service_contract.h"

namespace trqlogd {
namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;
constexpr char kMarker[] = "# added by the trqlogd installer";

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The whitespace-separated fields of one line before its comment.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

bool LineNames(const std::string& line, const std::string& service, const std::string& protocol) {
  std::vector<std::string> fields = Fields(line);
  if (fields.size() < 2) return false;
  size_t slash = fields[1].find('/');
  if (slash == std::string::npos || !SameIgnoringCase(fields[1].substr(slash + 1), protocol)) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 1 && SameIgnoringCase(fields[i], service)) return true;
  }
  return false;
}

// One line of a file: [begin, end) is its text, [end, next) its line ending
// (empty for a last line without one).
struct LineSpan {
  size_t begin, end, next;
};

std::vector<LineSpan> Lines(const std::string& text) {
  std::vector<LineSpan> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) {
      lines.push_back({begin, text.size(), text.size()});
      break;
    }
    size_t end = lf > begin && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({begin, end, lf + 1});
    begin = lf + 1;
  }
  return lines;
}

}  // namespace

std::string InstalledServicesLine() {
  char line[96];
  snprintf(line, sizeof line, "%s %u/%s %s", kServiceName, trq::log_service::kInstalledPort, kProtocol, kMarker);
  return line;
}

bool HasServicesEntry(const std::string& text, const std::string& service, const std::string& protocol) {
  for (const LineSpan& l : Lines(text)) {
    if (LineNames(text.substr(l.begin, l.end - l.begin), service, protocol)) return true;
  }
  return false;
}

std::string AddServicesEntry(const std::string& text, bool* added) {
  *added = false;
  if (HasServicesEntry(text, kServiceName, kProtocol)) return text;
  *added = true;
  std::vector<LineSpan> lines = Lines(text);
  const bool crlf = !lines.empty() && lines[0].next - lines[0].end == 2;
  const std::string eol = crlf ? "\r\n" : "\n";
  if (lines.empty() || lines.back().next > lines.back().end) return text + InstalledServicesLine() + eol;
  // The last line has no line ending: the added line follows a new one and
  // gets none itself, which its removal undoes.
  return text + eol + InstalledServicesLine();
}

std::string RemoveServicesEntry(const std::string& text, bool* removed) {
  *removed = false;
  const std::string own = InstalledServicesLine();
  std::string out;
  out.reserve(text.size());
  size_t kept_eol = 0;  // the line ending at the end of `out`
  for (const LineSpan& l : Lines(text)) {
    const bool is_own = l.end - l.begin == own.size() && text.compare(l.begin, own.size(), own) == 0;
    if (!is_own) {
      out.append(text, l.begin, l.next - l.begin);
      kept_eol = l.next - l.end;
      continue;
    }
    *removed = true;
    if (l.next == l.end) {
      // The last line without a line ending: the ending before it came with it.
      out.resize(out.size() - kept_eol);
      kept_eol = 0;
    }
  }
  return *removed ? out : text;
}

}  // namespace trqlogd
