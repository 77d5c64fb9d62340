// The formats trqlog prints a record in: text (escaped or raw), csv and
// json, each with the note of a record shown cut.
#include "formats.h"

#include <stdio.h>

#include <string>

#include "common/record_fields.h"
#include "output.h"

namespace trqlog {
namespace {

// JSON's escapes for the bytes of a string value, appended to `out`; the
// quotes around it are the caller's. Byte by byte, so a value may come in
// pieces.
void AppendJsonEscaped(std::string_view s, std::string* out) {
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  AppendJsonEscaped(s, &out);
  return out + "\"";
}

bool CsvNeedsQuotes(std::string_view s) { return s.find_first_of(",\"\r\n") != std::string_view::npos; }

// A CSV field's bytes with each double quote doubled (inside quotes).
void AppendCsvQuoted(std::string_view s, std::string* out) {
  for (char c : s) {
    out->push_back(c);
    if (c == '"') out->push_back('"');
  }
}

// What follows a record shown cut: the bytes shown (UTF-8) of the bytes it
// has as stored.
std::string CutNote(uint64_t shown, uint64_t stored) {
  char note[80];
  snprintf(note, sizeof note, "%llu of %llu bytes", static_cast<unsigned long long>(shown),
           static_cast<unsigned long long>(stored));
  return note;
}

// The output in pieces: what is collected goes out once it reaches
// kPieceBytes.
void Collect(std::string* pending) {
  if (pending->size() < kPieceBytes) return;
  OutText(*pending);
  pending->clear();
}

// The value of a field, as AppendValue makes it, in pieces.
void ForEachValuePiece(const trq_tools::FieldView& field, const std::function<void(std::string_view)>& sink) {
  if (!field.csv_quotes) {
    for (size_t from = 0; from < field.value.size(); from += kPieceBytes) sink(field.value.substr(from, kPieceBytes));
    return;
  }
  std::string piece;
  for (size_t i = 0; i < field.value.size(); ++i) {
    piece.push_back(field.value[i]);
    if (field.value[i] == '"' && i + 1 < field.value.size() && field.value[i + 1] == '"') ++i;
    if (piece.size() >= kPieceBytes) sink(piece), piece.clear();
  }
  if (!piece.empty()) sink(piece);
}

// csv and json name the record's fields, from the text shown (all of it,
// or the first `maxLine` bytes), which is held whole for that; the output
// goes in pieces.
void PrintFields(const Record& record, Output output, uint64_t maxLine) {
  std::string text;
  uint64_t shown = 0;
  bool cut = ForEachPiece(
      record, maxLine, [&](std::string_view piece) { text.append(piece.data(), piece.size()); }, &shown);
  trq_tools::FieldViews views;
  trq_tools::ParseFields(text, &views);
  std::string pending;
  for (size_t i = 0; i < views.count; ++i) {
    const trq_tools::FieldView& field = views.field[i];
    if (output == Output::kJson) {
      pending += (i == 0 ? "{" : ",") + JsonString(field.name) + ":\"";
      ForEachValuePiece(field, [&](std::string_view piece) {
        AppendJsonEscaped(piece, &pending);
        Collect(&pending);
      });
      pending += "\"";
    } else if (field.name != "record") {
      if (i > 0) pending += ",";
      bool quoted = CsvNeedsQuotes(field.value);
      if (quoted) pending += "\"";
      ForEachValuePiece(field, [&](std::string_view piece) {
        if (quoted) {
          AppendCsvQuoted(piece, &pending);
        } else {
          pending.append(piece.data(), piece.size());
        }
        Collect(&pending);
      });
      if (quoted) pending += "\"";
    }
  }
  if (cut) {
    std::string note = CutNote(shown, record.stored);
    pending += output == Output::kJson ? ",\"cut\":" + JsonString(note) : ",[cut: " + note + "]";
  }
  pending += output == Output::kJson ? "}\n" : "\n";
  OutText(pending);
}

}  // namespace

void Print(const Record& record, Output output, bool raw, uint64_t maxLine) {
  if (output != Output::kText) {
    PrintFields(record, output, maxLine);
    return;
  }
  ControlEscaper escaper;
  std::string pending;
  uint64_t shown = 0;
  bool cut = ForEachPiece(
      record, maxLine,
      [&](std::string_view piece) {
        if (raw) {
          OutText(piece);
        } else {
          escaper.Add(piece, &pending);
          Collect(&pending);
        }
      },
      &shown);
  escaper.End(&pending);
  if (cut) pending += " [cut: " + CutNote(shown, record.stored) + "]";
  pending += "\n";
  OutText(pending);
}

}  // namespace trqlog
