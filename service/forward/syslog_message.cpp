#include "syslog_message.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/record_fields.h"
#include "os/os.h"
#include "os/utf8.h"

namespace trqlogd {
namespace forward {
namespace {

const char* const kFacilityNames[] = {"kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
                                      "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "audit",  "alert",  "clock",
                                      "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};

bool Digits(const std::string& s, size_t at, size_t count) {
  if (at + count > s.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A header field of printable US-ASCII without spaces (RFC 5424 PRINTUSASCII),
// at most `limit` characters; "-" (the NILVALUE) when nothing is left. Other
// bytes become '_' so that a name never breaks the header apart.
std::string HeaderField(const std::string& value, size_t limit) {
  std::string out;
  for (char c : value) {
    if (out.size() == limit) break;
    out.push_back(c > ' ' && c < 127 ? c : '_');
  }
  return out.empty() ? "-" : out;
}

// `value` as an SD-PARAM value: '"', '\\' and ']' preceded by '\\'.
void AppendEscaped(const std::string& value, std::string* out) {
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out->push_back('\\');
    out->push_back(c);
  }
}

void AppendParam(const char* name, const std::string& value, std::string* out) {
  out->push_back(' ');
  out->append(name);
  out->append("=\"");
  AppendEscaped(value, out);
  out->push_back('"');
}

// A header field as HeaderField makes it, appended with a space after it.
void AppendHeaderField(const std::string& value, size_t limit, std::string* out) {
  out->append(HeaderField(value, limit));
  out->push_back(' ');
}

bool Ascii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

int FacilityByName(const std::string& name) {
  for (int i = 0; i < 24; ++i) {
    if (name == kFacilityNames[i]) return i;
  }
  if (!name.empty() && name.size() <= 2 && Digits(name, 0, name.size())) {
    int n = atoi(name.c_str());
    if (n <= 23) return n;
  }
  return -1;
}

int SeverityOfKind(const std::string& kind) {
  if (kind == "ERROR") return 3;
  if (kind == "EVENT") return 5;
  if (kind == "BDATA" || kind == "DEBUG") return 7;
  if (kind == "HISTORY") return 6;
  return 5;
}

bool SyslogTimestamp(const std::string& stamp, std::string* out) {
  // yyyy/mm/dd hh:mm:ss[.mmm] +hh:mm
  if (!Digits(stamp, 0, 4) || stamp.size() < 26 || stamp[4] != '/' || !Digits(stamp, 5, 2) || stamp[7] != '/' ||
      !Digits(stamp, 8, 2) || stamp[10] != ' ' || !Digits(stamp, 11, 2) || stamp[13] != ':' || !Digits(stamp, 14, 2) ||
      stamp[16] != ':' || !Digits(stamp, 17, 2)) {
    return false;
  }
  size_t zone = 19;
  std::string fraction;
  if (stamp[19] == '.') {
    if (!Digits(stamp, 20, 3)) return false;
    fraction = stamp.substr(19, 4);
    zone = 23;
  }
  if (stamp.size() != zone + 7 || stamp[zone] != ' ' || (stamp[zone + 1] != '+' && stamp[zone + 1] != '-') ||
      !Digits(stamp, zone + 2, 2) || stamp[zone + 4] != ':' || !Digits(stamp, zone + 5, 2)) {
    return false;
  }
  *out = stamp.substr(0, 4) + "-" + stamp.substr(5, 2) + "-" + stamp.substr(8, 2) + "T" + stamp.substr(11, 8) +
         fraction + stamp.substr(zone + 1, 6);
  return true;
}

std::string EscapeParamValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(value, &out);
  return out;
}

std::string AnsiToUtf8(const std::string& ansi) {
  // Every ANSI code page is ASCII below 0x80, and so is UTF-8: such text is
  // the same bytes in both (the common case, taken without a conversion).
  if (Ascii(ansi)) return ansi;
  // One UTF-16 unit per byte at most, whatever the code page.
  std::vector<trq::os::Char> wide(ansi.size() + 1);
  size_t units = trq::os::AnsiToWide(ansi.data(), ansi.size(), wide.data(), wide.size());
  return trq::utf8::ToUtf8(wide.data(), units, trq::utf8::Unpaired::kReplacementCharacter);
}

std::string FormatSyslogMessage(const MessageSource& source, const std::string& record) {
  std::string out;
  FormatSyslogMessageInto(source, record, &out);
  return out;
}

void FormatSyslogMessageInto(const MessageSource& source, const std::string& record, std::string* out) {
  // Parsed after the conversion: the separators the parser looks for are
  // ASCII, and no byte of a multi-byte UTF-8 character is ASCII.
  std::string text = AnsiToUtf8(record);
  std::vector<trq_tools::Field> fields = trq_tools::Fields(text);
  // The fields taken, found in one pass (the first of each name, as
  // trq_tools::FieldValue finds it); the structured data's parameters in
  // their order from kFirstParam on.
  static const char* const kNames[] = {"time", "kind",   "executable", "process",   "code",      "source",
                                       "line", "module", "errorFile",  "errorLine", "operation", "error"};
  constexpr size_t kFirstParam = 4, kCount = sizeof kNames / sizeof kNames[0];
  static const size_t* const kLengths = [] {
    static size_t lengths[kCount];
    for (size_t i = 0; i < kCount; ++i) lengths[i] = strlen(kNames[i]);
    return lengths;
  }();
  const std::string* found[kCount] = {};
  for (const trq_tools::Field& f : fields) {
    for (size_t i = 0; i < kCount; ++i) {
      if (found[i] == nullptr && f.name.size() == kLengths[i] && memcmp(f.name.data(), kNames[i], kLengths[i]) == 0) {
        found[i] = &f.value;
        break;
      }
    }
  }
  static const std::string kNone;
  const std::string& kind = found[1] != nullptr ? *found[1] : kNone;
  std::string timestamp;
  if (found[0] == nullptr || !SyslogTimestamp(*found[0], &timestamp)) timestamp = "-";
  std::string app = found[2] != nullptr ? *found[2] : kNone;
  size_t base = app.find_last_of("\\/");
  if (base != std::string::npos) app = app.substr(base + 1);
  if (app.size() > 4 && (app.compare(app.size() - 4, 4, ".exe") == 0 || app.compare(app.size() - 4, 4, ".EXE") == 0)) {
    app.resize(app.size() - 4);
  }

  int pri = source.facility * 8 + SeverityOfKind(kind);
  out->clear();
  out->push_back('<');
  out->append(std::to_string(pri));
  out->append(">1 ");
  out->append(timestamp);
  out->push_back(' ');
  AppendHeaderField(source.hostname, 255, out);
  AppendHeaderField(app, 48, out);
  AppendHeaderField(found[3] != nullptr ? *found[3] : kNone, 128, out);
  AppendHeaderField(kind, 32, out);

  out->push_back('[');
  out->append(kStructuredDataId);
  AppendParam("log", source.log, out);
  for (size_t i = kFirstParam; i < kCount; ++i) {
    if (found[i] != nullptr) AppendParam(kNames[i], *found[i], out);
  }
  out->append("] \xEF\xBB\xBF");
  out->append(text);
}

}  // namespace forward
}  // namespace trqlogd
