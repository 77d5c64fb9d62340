// The fields of a stored log record, named by its kind's line format (the
// formats the library's writers make). trqlog prints them; trqlogd forwards
// them. Header-only: trqlog uses only the library's exported interface.
#ifndef TRQ_TOOLS_RECORD_FIELDS_H_
#define TRQ_TOOLS_RECORD_FIELDS_H_

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace trq_tools {

struct Field {
  std::string name;
  std::string value;
};

inline std::vector<std::string> SplitAll(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(by, from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

// The field that begins at `at` and the rest after its comma.
inline std::string_view TakeField(std::string_view text, size_t* at) {
  size_t comma = text.find(',', *at);
  std::string_view field = text.substr(*at, comma == std::string_view::npos ? std::string_view::npos : comma - *at);
  *at = comma == std::string_view::npos ? text.size() : comma + 1;
  return field;
}

// The record's kind: the field after the time stamp.
inline std::string KindOf(const std::string& record) {
  size_t a = record.find(',');
  if (a == std::string::npos) return "";
  size_t b = record.find(',', a + 1);
  return record.substr(a + 1, b == std::string::npos ? b : b - a - 1);
}

inline bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The location field "path:pid:source:line," after `from`.
struct Location {
  size_t start, end;  // its leading comma; the first byte after its trailing comma (or the end)
  std::string_view path, pid, source, line;
};

// Finds the location field after `from`; the text field may hold commas,
// so the location is the first field of that shape.
inline bool FindLocation(std::string_view text, size_t from, Location* found) {
  constexpr size_t npos = std::string_view::npos;
  for (size_t comma = text.find(',', from); comma != npos; comma = text.find(',', comma + 1)) {
    size_t next = text.find(',', comma + 1);
    std::string_view candidate = text.substr(comma + 1, next == npos ? npos : next - comma - 1);
    // path:pid:source:line, where the path may hold colons of its own. The
    // line's digits are looked at first: the last colon must come right
    // before them, and a text field (often long, seldom ending so) is
    // passed over without a search through all of it.
    size_t c3 = candidate.find_last_not_of("0123456789");
    if (c3 == npos || candidate[c3] != ':' || c3 == 0) continue;
    size_t c2 = candidate.rfind(':', c3 - 1);
    if (c2 == npos || c2 == 0) continue;
    size_t c1 = candidate.rfind(':', c2 - 1);
    if (c1 == npos) continue;
    std::string_view pid = candidate.substr(c1 + 1, c2 - c1 - 1), line = candidate.substr(c3 + 1);
    if (!AllDigits(pid) || !AllDigits(line)) continue;
    *found = {comma, next == npos ? text.size() : next + 1, candidate.substr(0, c1),
              pid,   candidate.substr(c2 + 1, c3 - c2 - 1), line};
    return true;
  }
  return false;
}

// One named field as a piece of the record's text. `csv_quotes`: each pair
// of double quotes in the piece stands for one (the value is the piece with
// the pairs made single; no view can show that without a copy).
struct FieldView {
  std::string_view name;
  std::string_view value;
  bool csv_quotes;
};

// The fields of one record, in their order. A record has at most 13 (an
// ERROR line with its error record's fields, or a HISTORY line).
struct FieldViews {
  static constexpr size_t kMost = 13;
  FieldView field[kMost];
  size_t count = 0;

  // The parser adds at most kMost; the check keeps a change of it from
  // ever writing past the array (a field beyond is then left out).
  void Add(std::string_view name, std::string_view value, bool csv_quotes = false) {
    if (count < kMost) field[count++] = {name, value, csv_quotes};
  }
  // The first field `name`, or null.
  const FieldView* Find(std::string_view name) const {
    for (size_t i = 0; i < count; ++i) {
      if (field[i].name == name) return &field[i];
    }
    return nullptr;
  }
};

// The inside of a double-quoted field, or the field as it is when it is not
// quoted (as the writers leave an empty detail out).
inline std::string_view QuotedInside(std::string_view field) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return field;
  return field.substr(1, field.size() - 2);
}

inline bool Quoted(std::string_view field) { return field.size() >= 2 && field.front() == '"' && field.back() == '"'; }

// Names the fields of a record by its kind's line format, as views into
// `record` (which must outlive them). Every record also keeps its whole
// text, so nothing is lost where a field holds commas.
inline void ParseFields(std::string_view record, FieldViews* out) {
  static constexpr std::string_view kHistoryNames[] = {"field1", "field2", "field3", "field4", "field5",
                                                       "field6", "field7", "field8", "field9", "field10"};
  out->count = 0;
  size_t at = 0;
  std::string_view time = TakeField(record, &at);
  std::string_view kind = TakeField(record, &at);
  out->Add("time", time);
  out->Add("kind", kind);
  if (kind == "HISTORY") {
    // Ten fields; the tenth takes the rest, commas and all.
    std::string_view rest = record.substr(at);
    size_t from = 0;
    bool more = true;
    for (size_t i = 0; i < 10; ++i) {
      std::string_view value;
      if (more) {
        size_t comma = i < 9 ? rest.find(',', from) : std::string_view::npos;
        value = rest.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        more = comma != std::string_view::npos;
        from = more ? comma + 1 : rest.size();
      }
      out->Add(kHistoryNames[i], value);
    }
  } else if (kind == "ERROR" || kind == "EVENT" || kind == "BDATA" || kind == "DEBUG") {
    out->Add("code", TakeField(record, &at));
    Location location;
    if (at > 0 && FindLocation(record, at - 1, &location)) {
      out->Add("text", location.start >= at ? record.substr(at, location.start - at) : std::string_view());
      out->Add("executable", location.path);
      out->Add("process", location.pid);
      out->Add("source", location.source);
      out->Add("line", location.line);
      std::string_view last = record.substr(location.end);
      if (kind == "EVENT") {
        out->Add("detail", QuotedInside(last), Quoted(last));
      } else if (kind == "DEBUG") {
        out->Add("detail", QuotedInside(last));
      } else if (kind == "BDATA") {
        out->Add("data", last);
      } else if (!last.empty()) {
        // 0xMMMM:file:line:"operation"
        size_t c1 = last.find(':');
        size_t c2 = c1 == std::string_view::npos ? c1 : last.find(':', c1 + 1);
        size_t c3 = c2 == std::string_view::npos ? c2 : last.find(':', c2 + 1);
        if (c3 != std::string_view::npos) {
          out->Add("module", last.substr(0, c1));
          out->Add("errorFile", last.substr(c1 + 1, c2 - c1 - 1));
          out->Add("errorLine", last.substr(c2 + 1, c3 - c2 - 1));
          out->Add("operation", QuotedInside(last.substr(c3 + 1)));
        } else {
          out->Add("error", last);
        }
      }
    } else {
      out->Add("text", record.substr(at));
    }
  } else {
    out->Add("text", record.substr(at));
  }
  out->Add("record", record);
}

// The value of a field view: its piece, with each pair of double quotes made
// one where the field says so.
inline void AppendValue(const FieldView& f, std::string* out) {
  if (!f.csv_quotes) {
    out->append(f.value.data(), f.value.size());
    return;
  }
  for (size_t i = 0; i < f.value.size(); ++i) {
    out->push_back(f.value[i]);
    if (f.value[i] == '"' && i + 1 < f.value.size() && f.value[i + 1] == '"') ++i;
  }
}

// The fields of a record as strings of their own (what trqlog prints).
inline std::vector<Field> Fields(const std::string& record) {
  FieldViews views;
  ParseFields(record, &views);
  std::vector<Field> fields(views.count);
  for (size_t i = 0; i < views.count; ++i) {
    fields[i].name.assign(views.field[i].name.data(), views.field[i].name.size());
    AppendValue(views.field[i], &fields[i].value);
  }
  return fields;
}

// The value of the field `name`, or null.
inline const std::string* FieldValue(const std::vector<Field>& fields, const char* name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

}  // namespace trq_tools

#endif  // TRQ_TOOLS_RECORD_FIELDS_H_
