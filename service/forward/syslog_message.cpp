#include "syslog_message.h"

#include <stdlib.h>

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

std::string Param(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + EscapeParamValue(value) + "\"";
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
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string AnsiToUtf8(const std::string& ansi) {
  // One UTF-16 unit per byte at most, whatever the code page.
  std::vector<trq::os::Char> wide(ansi.size() + 1);
  size_t units = trq::os::AnsiToWide(ansi.data(), ansi.size(), wide.data(), wide.size());
  return trq::utf8::ToUtf8(wide.data(), units, trq::utf8::Unpaired::kReplacementCharacter);
}

std::string FormatSyslogMessage(const MessageSource& source, const std::string& record) {
  // Parsed after the conversion: the separators the parser looks for are
  // ASCII, and no byte of a multi-byte UTF-8 character is ASCII.
  std::string text = AnsiToUtf8(record);
  std::vector<trq_tools::Field> fields = trq_tools::Fields(text);
  auto value = [&fields](const char* name) {
    const std::string* v = trq_tools::FieldValue(fields, name);
    return v != nullptr ? *v : std::string();
  };
  std::string kind = value("kind");
  std::string timestamp;
  if (!SyslogTimestamp(value("time"), &timestamp)) timestamp = "-";
  std::string app = value("executable");
  size_t base = app.find_last_of("\\/");
  if (base != std::string::npos) app = app.substr(base + 1);
  if (app.size() > 4 && (app.compare(app.size() - 4, 4, ".exe") == 0 || app.compare(app.size() - 4, 4, ".EXE") == 0)) {
    app.resize(app.size() - 4);
  }

  std::string sd = std::string("[") + kStructuredDataId + Param("log", source.log);
  static const char* const kParams[] = {"code",      "source",    "line",      "module",
                                        "errorFile", "errorLine", "operation", "error"};
  for (const char* name : kParams) {
    if (const std::string* v = trq_tools::FieldValue(fields, name)) sd += Param(name, *v);
  }
  sd += "]";

  int pri = source.facility * 8 + SeverityOfKind(kind);
  return "<" + std::to_string(pri) + ">1 " + timestamp + " " + HeaderField(source.hostname, 255) + " " +
         HeaderField(app, 48) + " " + HeaderField(value("process"), 128) + " " + HeaderField(kind, 32) + " " + sd +
         " \xEF\xBB\xBF" + text;
}

}  // namespace forward
}  // namespace trqlogd
