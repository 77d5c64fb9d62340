// A strict reader of RFC 5424 messages for the forwarding tests: every part
// of the header, the structured data with its escapes, and the message.
#ifndef TRQLOGD_TESTS_FORWARD_SYSLOG_PARSE_H_
#define TRQLOGD_TESTS_FORWARD_SYSLOG_PARSE_H_

#include <stddef.h>

#include <map>
#include <string>

namespace trqlogd_test {

// Splits one syslog line into its parts and rejects it with a reason at the first breach of the
// format. A single cursor moves left to right through PRI, version, five header fields, one SD
// element and the optional message, and each part is stored as soon as it is read. After a failure
// the struct therefore holds whatever came before the fault, and since nothing is reset, each line
// needs a fresh struct.
struct SyslogMessage {
  int pri = -1;
  std::string timestamp, hostname, app, procid, msgid, sd_id;
  std::map<std::string, std::string> params;  // of the one SD element
  std::string msg;                            // without the BOM
  bool bom = false;
};

// False with `why` when `text` is no RFC 5424 message with one SD element.
inline bool ParseSyslog(const std::string& text, SyslogMessage* m, std::string* why) {
  size_t at = 0;
  auto fail = [why](const std::string& w) {
    *why = w;
    return false;
  };
  if (text.empty() || text[0] != '<') return fail("no PRI");
  size_t close = text.find('>');
  // One to three characters may stand between the brackets: "<133>" closes at index 4.
  if (close == std::string::npos || close < 2 || close > 4) return fail("bad PRI");
  m->pri = std::stoi(text.substr(1, close - 1));
  // The highest PRI is facility 23 with severity 7: 23 * 8 + 7 = 191.
  if (m->pri > 191 || text.compare(close + 1, 2, "1 ") != 0) return fail("bad PRI or VERSION");
  at = close + 3;
  std::string* header[] = {&m->timestamp, &m->hostname, &m->app, &m->procid, &m->msgid};
  const size_t limits[] = {64, 255, 48, 128, 32};
  for (int i = 0; i < 5; ++i) {
    size_t sp = text.find(' ', at);
    // Two spaces in a row mean an empty field; an absent value has to be sent as "-", which is
    // stored as it stands.
    if (sp == std::string::npos || sp == at) return fail("header field missing");
    *header[i] = text.substr(at, sp - at);
    if (header[i]->size() > limits[i]) return fail("header field too long");
    for (char c : *header[i]) {
      if (c <= ' ' || c >= 127) return fail("header field not PRINTUSASCII");
    }
    at = sp + 1;
  }
  if (at >= text.size() || text[at] != '[') return fail("no SD element");
  size_t sp = text.find_first_of(" ]", at);
  if (sp == std::string::npos) return fail("SD-ID open");
  m->sd_id = text.substr(at + 1, sp - at - 1);
  at = sp;
  while (at < text.size() && text[at] == ' ') {
    size_t eq = text.find('=', at);
    if (eq == std::string::npos || text.compare(eq, 2, "=\"") != 0) return fail("SD-PARAM without value");
    std::string name = text.substr(at + 1, eq - at - 1);
    if (name.empty() || name.size() > 32 || name.find_first_of(" =]\"") != std::string::npos)
      return fail("bad PARAM-NAME");
    std::string value;
    size_t p = eq + 2;
    for (; p < text.size() && text[p] != '"'; ++p) {
      if (text[p] == ']') return fail("unescaped ] in a value");
      // A backslash escapes only a quote, a backslash or a closing bracket; before any other
      // character it stays in the value, so \n is kept as two characters.
      if (text[p] == '\\' && p + 1 < text.size() && (text[p + 1] == '"' || text[p + 1] == '\\' || text[p + 1] == ']')) {
        ++p;
      }
      value.push_back(text[p]);
    }
    if (p >= text.size()) return fail("value not closed");
    m->params[name] = value;
    at = p + 1;
  }
  if (at >= text.size() || text[at] != ']') return fail("SD element not closed");
  ++at;
  // The message part is optional, so a line ending at the bracket is valid.
  if (at == text.size()) return true;
  if (text[at] != ' ') return fail("no space before MSG");
  m->msg = text.substr(at + 1);
  if (m->msg.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    m->bom = true;
    m->msg = m->msg.substr(3);
  }
  return true;
}

}  // namespace trqlogd_test

#endif  // TRQLOGD_TESTS_FORWARD_SYSLOG_PARSE_H_
