// The record field parser written the plain way (a string per piece), for
// the tests and the benchmark that compare common/record_fields.h's parser,
// which takes views over the record, with it.
#ifndef TRQ_TEST_RECORD_FIELDS_REFERENCE_H_
#define TRQ_TEST_RECORD_FIELDS_REFERENCE_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "common/record_fields.h"

namespace trq_reference {

// The pieces that did not change: the field and the splitting into parts.
using trq_tools::Field;
using trq_tools::SplitAll;

// The field that begins at `at` and the rest after its comma.
inline std::string TakeField(const std::string& text, size_t* at) {
  size_t comma = text.find(',', *at);
  std::string field = text.substr(*at, comma == std::string::npos ? std::string::npos : comma - *at);
  *at = comma == std::string::npos ? text.size() : comma + 1;
  return field;
}

inline bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Finds the location field "path:pid:source:line," after `from`; the text
// field may hold commas, so the location is the first field of that shape.
inline bool FindLocation(const std::string& text, size_t from, size_t* start, size_t* end,
                         std::vector<std::string>* parts) {
  for (size_t comma = text.find(',', from); comma != std::string::npos; comma = text.find(',', comma + 1)) {
    size_t next = text.find(',', comma + 1);
    std::string candidate = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    // path:pid:source:line, where the path may hold colons of its own.
    size_t c3 = candidate.rfind(':');
    if (c3 == std::string::npos || c3 == 0) continue;
    size_t c2 = candidate.rfind(':', c3 - 1);
    if (c2 == std::string::npos || c2 == 0) continue;
    size_t c1 = candidate.rfind(':', c2 - 1);
    if (c1 == std::string::npos) continue;
    std::string pid = candidate.substr(c1 + 1, c2 - c1 - 1), line = candidate.substr(c3 + 1);
    if (!AllDigits(pid) || !AllDigits(line)) continue;
    *start = comma;
    *end = next == std::string::npos ? text.size() : next + 1;
    *parts = {candidate.substr(0, c1), pid, candidate.substr(c2 + 1, c3 - c2 - 1), line};
    return true;
  }
  return false;
}

inline std::string Unquote(const std::string& field, bool csvRule) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return field;
  std::string inner = field.substr(1, field.size() - 2);
  if (!csvRule) return inner;
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

// Names the fields of a record by its kind's line format. Every record also
// keeps its whole text, so nothing is lost where a field holds commas.
inline std::vector<Field> Fields(const std::string& record) {
  std::vector<Field> fields;
  size_t at = 0;
  std::string time = TakeField(record, &at);
  std::string kind = TakeField(record, &at);
  fields.push_back({"time", time});
  fields.push_back({"kind", kind});
  if (kind == "HISTORY") {
    std::vector<std::string> parts = SplitAll(record.substr(at), ',');
    for (size_t i = 10; i < parts.size(); ++i) parts[9] += "," + parts[i];
    for (size_t i = 0; i < 10; ++i)
      fields.push_back({"field" + std::to_string(i + 1), i < parts.size() ? parts[i] : ""});
  } else if (kind == "ERROR" || kind == "EVENT" || kind == "BDATA" || kind == "DEBUG") {
    std::string code = TakeField(record, &at);
    fields.push_back({"code", code});
    size_t start, end;
    std::vector<std::string> location;
    if (at > 0 && FindLocation(record, at - 1, &start, &end, &location)) {
      fields.push_back({"text", start >= at ? record.substr(at, start - at) : ""});
      fields.push_back({"executable", location[0]});
      fields.push_back({"process", location[1]});
      fields.push_back({"source", location[2]});
      fields.push_back({"line", location[3]});
      std::string last = record.substr(end);
      if (kind == "EVENT") {
        fields.push_back({"detail", Unquote(last, true)});
      } else if (kind == "DEBUG") {
        fields.push_back({"detail", Unquote(last, false)});
      } else if (kind == "BDATA") {
        fields.push_back({"data", last});
      } else if (!last.empty()) {
        // 0xMMMM:file:line:"operation"
        std::vector<std::string> parts = SplitAll(last, ':');
        if (parts.size() >= 4) {
          std::string operation = last.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3);
          fields.push_back({"module", parts[0]});
          fields.push_back({"errorFile", parts[1]});
          fields.push_back({"errorLine", parts[2]});
          fields.push_back({"operation", Unquote(operation, false)});
        } else {
          fields.push_back({"error", last});
        }
      }
    } else {
      fields.push_back({"text", record.substr(at)});
    }
  } else {
    fields.push_back({"text", record.substr(at)});
  }
  fields.push_back({"record", record});
  return fields;
}

}  // namespace trq_reference

#endif  // TRQ_TEST_RECORD_FIELDS_REFERENCE_H_
