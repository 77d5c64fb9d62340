#include "syslog_message.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <utility>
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

bool Digits(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A header field of printable US-ASCII without spaces (RFC 5424 PRINTUSASCII),
// at most `limit` characters, and a space after it; "-" (the NILVALUE) when
// nothing is left. Other bytes become '_' so that a name never breaks the
// header apart.
void AppendHeaderField(std::string_view value, size_t limit, std::string* out) {
  size_t n = value.size() < limit ? value.size() : limit;
  if (n == 0) out->push_back('-');
  size_t at = out->size();
  out->append(value.data(), n);
  for (size_t i = at; i < at + n; ++i) {
    char& c = (*out)[i];
    if (!(c > ' ' && c < 127)) c = '_';
  }
  out->push_back(' ');
}

// `value` as an SD-PARAM value: '"', '\\' and ']' preceded by '\\'. With
// `csv_quotes`, each pair of double quotes in `value` is one.
void AppendEscaped(std::string_view value, bool csv_quotes, std::string* out) {
  size_t from = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '"' && c != '\\' && c != ']') continue;
    out->append(value.data() + from, i - from);
    out->push_back('\\');
    out->push_back(c);
    if (csv_quotes && c == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
    from = i + 1;
  }
  out->append(value.data() + from, value.size() - from);
}

void AppendParam(std::string_view name, std::string_view value, bool csv_quotes, std::string* out) {
  out->push_back(' ');
  out->append(name.data(), name.size());
  out->append("=\"");
  AppendEscaped(value, csv_quotes, out);
  out->push_back('"');
}

// Eight bytes at a time: records are long, and nearly all are ASCII.
bool Ascii(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// The decimal digits of `n`.
void AppendNumber(unsigned n, std::string* out) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) out->push_back(digits[--count]);
}

// "yyyy/mm/dd hh:mm:ss[.mmm] +hh:mm" appended as RFC 5424 TIMESTAMP; false
// (with nothing appended) when `stamp` is neither form.
bool AppendTimestamp(std::string_view stamp, std::string* out) {
  if (!Digits(stamp, 0, 4) || stamp.size() < 26 || stamp[4] != '/' || !Digits(stamp, 5, 2) || stamp[7] != '/' ||
      !Digits(stamp, 8, 2) || stamp[10] != ' ' || !Digits(stamp, 11, 2) || stamp[13] != ':' || !Digits(stamp, 14, 2) ||
      stamp[16] != ':' || !Digits(stamp, 17, 2)) {
    return false;
  }
  size_t zone = 19;
  if (stamp[19] == '.') {
    if (!Digits(stamp, 20, 3)) return false;
    zone = 23;
  }
  if (stamp.size() != zone + 7 || stamp[zone] != ' ' || (stamp[zone + 1] != '+' && stamp[zone + 1] != '-') ||
      !Digits(stamp, zone + 2, 2) || stamp[zone + 4] != ':' || !Digits(stamp, zone + 5, 2)) {
    return false;
  }
  const char* d = stamp.data();
  out->append(d, 4).append(1, '-').append(d + 5, 2).append(1, '-').append(d + 8, 2).append(1, 'T');
  out->append(d + 11, zone - 11);  // the time with its fraction, if any
  out->append(d + zone + 1, 6);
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

int SeverityOfKind(std::string_view kind) {
  if (kind == "ERROR") return 3;
  if (kind == "EVENT") return 5;
  if (kind == "BDATA" || kind == "DEBUG") return 7;
  if (kind == "HISTORY") return 6;
  return 5;
}

bool SyslogTimestamp(const std::string& stamp, std::string* out) {
  std::string made;
  if (!AppendTimestamp(stamp, &made)) return false;
  *out = std::move(made);
  return true;
}

std::string EscapeParamValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(value, false, &out);
  return out;
}

std::string AnsiToUtf8(const std::string& ansi) {
  std::string out;
  AnsiToUtf8Into(ansi, &out);
  return out;
}

void AnsiToUtf8Into(std::string_view ansi, std::string* out) {
  // Every ANSI code page is ASCII below 0x80, and so is UTF-8: such text is
  // the same bytes in both (the common case, taken without a conversion).
  if (Ascii(ansi)) {
    out->assign(ansi.data(), ansi.size());
    return;
  }
  // One UTF-16 unit per byte at most, whatever the code page.
  std::vector<trq::os::Char> wide(ansi.size() + 1);
  size_t units = trq::os::AnsiToWide(ansi.data(), ansi.size(), wide.data(), wide.size());
  *out = trq::utf8::ToUtf8(wide.data(), units, trq::utf8::Unpaired::kReplacementCharacter);
}

std::string FormatSyslogMessage(const MessageSource& source, const std::string& record) {
  std::string out;
  FormatSyslogMessageInto(source, record, &out);
  return out;
}

void FormatSyslogMessageInto(const MessageSource& source, const std::string& record, std::string* out) {
  out->clear();
  SyslogMessageBuilder().Append(source, record, out);
}

void SyslogMessageBuilder::Append(const MessageSource& source, std::string_view record, std::string* out) {
  // Parsed after the conversion: the separators the parser looks for are
  // ASCII, and no byte of a multi-byte UTF-8 character is ASCII. ASCII
  // text (the common case) is parsed where it is, without a copy.
  std::string_view text = record;
  if (!Ascii(record)) {
    AnsiToUtf8Into(record, &utf8_);
    text = utf8_;
  }
  trq_tools::FieldViews fields;
  trq_tools::ParseFields(text, &fields);
  // The fields taken, found in one pass (the first of each name, as
  // FieldViews::Find finds it); the structured data's parameters in
  // their order from kFirstParam on.
  static constexpr std::string_view kNames[] = {"time", "kind",   "executable", "process",   "code",      "source",
                                                "line", "module", "errorFile",  "errorLine", "operation", "error"};
  constexpr size_t kFirstParam = 4, kCount = sizeof kNames / sizeof kNames[0];
  const trq_tools::FieldView* found[kCount] = {};
  for (size_t f = 0; f < fields.count; ++f) {
    std::string_view name = fields.field[f].name;
    for (size_t i = 0; i < kCount; ++i) {
      // The length and first letter tell nearly all names apart.
      if (found[i] == nullptr && name.size() == kNames[i].size() && name[0] == kNames[i][0] && name == kNames[i]) {
        found[i] = &fields.field[f];
        break;
      }
    }
  }
  auto value = [&found](size_t i) { return found[i] != nullptr ? found[i]->value : std::string_view(); };
  std::string_view kind = value(1);
  std::string_view app = value(2);
  size_t base = app.find_last_of("\\/");
  if (base != std::string_view::npos) app = app.substr(base + 1);
  if (app.size() > 4 && (app.compare(app.size() - 4, 4, ".exe") == 0 || app.compare(app.size() - 4, 4, ".EXE") == 0)) {
    app.remove_suffix(4);
  }

  out->push_back('<');
  AppendNumber(static_cast<unsigned>(source.facility * 8 + SeverityOfKind(kind)), out);
  out->append(">1 ");
  if (found[0] == nullptr || !AppendTimestamp(found[0]->value, out)) out->push_back('-');
  out->push_back(' ');
  AppendHeaderField(source.hostname, 255, out);
  AppendHeaderField(app, 48, out);
  AppendHeaderField(value(3), 128, out);
  AppendHeaderField(kind, 32, out);

  out->push_back('[');
  out->append(kStructuredDataId);
  AppendParam("log", source.log, false, out);
  for (size_t i = kFirstParam; i < kCount; ++i) {
    if (found[i] != nullptr) AppendParam(kNames[i], found[i]->value, found[i]->csv_quotes, out);
  }
  out->append("] \xEF\xBB\xBF");
  out->append(text.data(), text.size());
}

}  // namespace forward
}  // namespace trqlogd
