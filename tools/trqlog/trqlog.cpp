// trqlog: prints the records of a log through the library's reader.
//
//   trqlog [options] LOG
//
// Built only on the library's exported interface (TRQCommon.h).
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "common/display_path.h"
#include "common/log_config.h"
#include "common/record_fields.h"
#include "common/utf8_text.h"
#include "platform.h"

namespace {

using Text = std::basic_string<TRQ_WCHAR>;

enum Exit {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoLog = 2,    // not configured, no directory, no files
  kExitBadTime = 3,  // --since / --until does not parse
  kExitReadError = 4,
};

const char kUsage[] =
    "usage: trqlog [options] LOG\n"
    "Prints the records of log LOG, oldest first. An option's value follows it\n"
    "after a space or an '=' (--since=TIME).\n"
    "\n"
    "  --product KEY      product whose configuration names the log's directory\n"
    "                     (default: the installed product)\n"
    "  --dir DIR          read the log's files in DIR instead\n"
    "  --since TIME       records at or after TIME\n"
    "  --until TIME       records at or before TIME\n"
    "                     TIME: 2018/04/05 10:24:44 [+09:00], also with .mmm\n"
    "  -n N               only the last N records\n"
    "  --reverse          newest first\n"
    "  --kind KIND        only records of KIND: ERROR, EVENT, BDATA, DEBUG, HISTORY\n"
    "                     (repeat, or separate with commas)\n"
    "  --follow, -f       after the records, print new ones as they are written\n"
    "  --output FORMAT    text (default), csv or json\n"
    "  --raw              text output with the records' bytes as they are; without\n"
    "                     it control characters are shown escaped (\\x1b, \\r, \\t)\n"
    "  --max-line BYTES   show at most the first BYTES of a record's text (UTF-8),\n"
    "                     then ' [cut: SHOWN of STORED bytes]' (json: a \"cut\"\n"
    "                     member; csv: a last field); 0: whole records. Default\n"
    "                     1048576 (1 MiB)\n"
    "  --stats            instead of the records: records per kind, then per hour\n"
    "                     (local time) as a bar chart scaled to the busiest hour,\n"
    "                     ERROR records marked '!'; with --since, --until, --kind\n"
    "  --help, -h         this text\n"
    "\n"
    "Exit status: 0 done, 1 usage, 2 log not configured or without files,\n"
    "3 a time that does not parse, 4 a read failure or output that cannot be\n"
    "written.\n";

// ---- Text --------------------------------------------------------------------

Text Widen(const std::string& utf8) { return trq_tools::Utf8ToUtf16(utf8); }

std::string Narrow(const Text& text) { return trq_tools::Utf16ToUtf8(text.data(), text.size()); }

// Output goes through the platform seam as UTF-8, so that a Windows console
// shows every character. Standard output is collected and written in
// pieces of up to 64 KiB and at the end of every round of reading (one
// system call a record made trqlog.exe under Wine 30 times slower than on
// Linux); what goes to standard error first writes what is collected, so
// the two keep their order. Output that cannot be written (the reader of a
// pipe went away) ends the program, as SIGPIPE does off Windows.
constexpr size_t kOutputPiece = 64 * 1024;
std::string g_collected;

void FlushOut() {
  if (g_collected.empty()) return;
  bool written = trqlog::Write(trqlog::Stream::kOutput, g_collected);
  g_collected.clear();
  if (!written) exit(kExitReadError);
}

void OutText(std::string_view text) {
  g_collected.append(text.data(), text.size());
  if (g_collected.size() >= kOutputPiece) FlushOut();
}

void OutError(const std::string& text) {
  FlushOut();
  trqlog::Write(trqlog::Stream::kError, text);
}

std::string Formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.resize(text.size() - 1);
  return text;
}

// printf to standard output, and to standard error.
__attribute__((format(printf, 1, 2))) void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OutText(Formatted(format, args));
  va_end(args);
}

__attribute__((format(printf, 1, 2))) void Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OutError(Formatted(format, args));
  va_end(args);
}

std::string Hex(unsigned int code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// ---- Records -------------------------------------------------------------------

using trq_tools::AllDigits;
using trq_tools::KindOf;
using trq_tools::SplitAll;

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

// A record's text made safe for a terminal: every C0 control character and
// DEL shown as an escape (\r, \t, \x1b), so that no record can move the
// cursor, retitle the window or draw over another record. A backslash is
// doubled only where it would otherwise read as the start of an escape, so
// that paths such as D:\Prod\LOG keep their look and the text stays
// unambiguous. The text may come in pieces: a backslash at the end of one
// waits for the first byte of the next.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

class ControlEscaper {
 public:
  void Add(std::string_view text, std::string* out) {
    for (unsigned char c : text) {
      if (backslash_) {
        static const char kLetters[] = "abfnrtvx";
        bool opensEscape = c == '\\' || IsControl(c) || (c != 0 && strchr(kLetters, c) != nullptr);
        *out += opensEscape ? "\\\\" : "\\";
        backslash_ = false;
      }
      if (c == '\\') {
        backslash_ = true;
      } else if (!IsControl(c)) {
        out->push_back(static_cast<char>(c));
      } else if (c >= '\a' && c <= '\r') {
        out->push_back('\\');
        out->push_back("abtnvfr"[c - '\a']);
      } else {
        char escape[8];
        snprintf(escape, sizeof escape, "\\x%02x", c);
        *out += escape;
      }
    }
  }
  // The end of the text: a backslash last in it stands alone.
  void End(std::string* out) {
    if (backslash_) out->push_back('\\');
    backslash_ = false;
  }

 private:
  bool backslash_ = false;
};

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ControlEscaper escaper;
  escaper.Add(text, &out);
  escaper.End(&out);
  return out;
}

enum class Output { kText, kCsv, kJson };

// Records of up to this many bytes are fetched whole through the library's
// cursor (TRQGetLog); a longer one is read on from its bytes in pieces of
// this size, and its output written so, so that no whole copy of a long
// record (nor of its UTF-16 or escaped forms) is ever made.
constexpr size_t kPieceBytes = 64 * 1024;

// Shown of a record by default: the first MiB of its text.
constexpr uint64_t kDefaultMaxLine = 1024 * 1024;

// The stored bytes of a record that trqlog reads itself: in the cursor's
// view of the file, or in the file, for the records where the cursor's
// view of the file ends early (FileTail).
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(const char* view, uint64_t length) : view_(view), length_(length) {}
  RecordBytes(std::shared_ptr<trqlog::ReadOnlyFile> file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  uint64_t length() const { return length_; }
  // The same bytes but for those after the first `length`.
  RecordBytes Prefix(uint64_t length) const {
    RecordBytes prefix = *this;
    prefix.length_ = std::min(length, length_);
    return prefix;
  }
  // Appends up to `n` bytes from `at` on (fewer at the record's end); false
  // when nothing more could be read.
  bool Read(uint64_t at, size_t n, std::string* out) const {
    if (at >= length_) return false;
    size_t count = static_cast<size_t>(std::min<uint64_t>(n, length_ - at));
    if (view_ != nullptr) {
      out->append(view_ + at, count);
      return true;
    }
    size_t old = out->size();
    out->resize(old + count);
    size_t got = file_ == nullptr ? 0 : file_->ReadAt(offset_ + at, &(*out)[old], count);
    out->resize(old + got);
    return got > 0;
  }

 private:
  const char* view_ = nullptr;
  std::shared_ptr<trqlog::ReadOnlyFile> file_;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

// A record as trqlog has it: the whole text of a short record, or the first
// piece of a long one (enough for the filters, which read its stamp and
// kind) with where the rest is read from.
struct Record {
  std::string text;         // UTF-8
  uint64_t stored = 0;      // the record's length in bytes as stored
  uint64_t textStored = 0;  // of those, the bytes that `text` holds
  RecordBytes bytes;        // all of them, when trqlog reads the record itself

  bool whole() const { return textStored >= stored; }
};

// How many of `n` bytes to convert at once without cutting a character:
// up to and with the last byte below 0x40, which in every ANSI code page
// and in UTF-8 is a character of its own and no part of another. A piece
// without such a byte is taken whole.
size_t WholeCharacters(const char* p, size_t n) {
  for (size_t i = n; i > 0; --i) {
    if (static_cast<unsigned char>(p[i - 1]) < 0x40) return i;
  }
  return n;
}

// The next piece of a record from `*at` on, in UTF-8; false when there is
// none.
bool NextPiece(const Record& record, uint64_t* at, std::string* utf8) {
  std::string stored;
  if (!record.bytes.Read(*at, kPieceBytes, &stored)) return false;
  bool last = *at + stored.size() >= record.stored;
  size_t take = last ? stored.size() : WholeCharacters(stored.data(), stored.size());
  *utf8 = trqlog::AnsiToUtf8(stored.data(), take);
  *at += take;
  return true;
}

// A record read from its bytes: without the CRs and LFs it may end in (as
// the cursor's text is), its first piece taken.
Record RecordFrom(const RecordBytes& bytes) {
  uint64_t length = bytes.length();
  uint64_t from = length < 8 ? 0 : length - 8;
  std::string end;
  if (bytes.Read(from, static_cast<size_t>(length - from), &end)) {
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.pop_back(), --length;
  }
  Record record;
  record.bytes = bytes.Prefix(length);
  record.stored = length;
  NextPiece(record, &record.textStored, &record.text);
  return record;
}

// Where a UTF-8 text may be cut at or before `n` bytes without cutting a
// character.
size_t Utf8Cut(std::string_view text, size_t n) {
  size_t cut = n;
  while (cut > 0 && n - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? n : cut;
}

// Hands the record's text to `sink` in pieces of about kPieceBytes: the
// whole text, or its first `limit` bytes (0: no limit). Returns whether it
// was cut; `*shown` tells the bytes handed on.
bool ForEachPiece(const Record& record, uint64_t limit, const std::function<void(std::string_view)>& sink,
                  uint64_t* shown) {
  uint64_t left = limit == 0 ? UINT64_MAX : limit;
  *shown = 0;
  uint64_t at = record.textStored;
  std::string piece;
  std::string_view current = record.text;
  for (;;) {
    if (current.size() > left) {
      size_t cut = Utf8Cut(current, static_cast<size_t>(left));
      sink(current.substr(0, cut));
      *shown += cut;
      return true;
    }
    for (size_t from = 0; from < current.size(); from += kPieceBytes) sink(current.substr(from, kPieceBytes));
    *shown += current.size();
    left -= current.size();
    if (at >= record.stored) return false;
    if (left == 0 || !NextPiece(record, &at, &piece)) return true;
    current = piece;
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

// Prints a record: its text (escaped, or with --raw its bytes as they are),
// or its fields; a record longer than --max-line shown cut, with a note of
// how much of it was shown.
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

// ---- Reading ---------------------------------------------------------------------

struct Options {
  std::string log;
  std::string product;
  std::string productOrigin;  // for the first diagnostic about the log
  std::string dir;
  bool since = false, until = false;
  long sinceTime = 0, untilTime = 0;
  long last = -1;  // -n; -1: all
  bool reverse = false;
  bool follow = false;
  bool stats = false;
  bool raw = false;
  uint64_t maxLine = kDefaultMaxLine;  // 0: no limit
  std::vector<std::string> kinds;
  Output output = Output::kText;
};

// A diagnostic about the log. The first one of a run first names the
// product read and where that choice came from, so that a log looked up
// below another product than expected shows at once.
void Diagnose(const Options& options, const std::string& message) {
  static bool productNamed = false;
  if (!productNamed) {
    Err("trqlog: product %s (%s)\n", options.product.c_str(), options.productOrigin.c_str());
    productNamed = true;
  }
  Err("trqlog: %s\n", message.c_str());
}

// The record time of a record: its stamp, -1 when it does not parse.
long RecordTime(const std::string& record) {
  long t = -1;
  Text stamp = Widen(record.substr(0, record.find(',')));
  TRQTimeParseString(stamp.c_str(), &t);
  return t;
}

// The lines of a file from an offset on, read in pieces and cut as the
// library's reader cuts them: a line ends in CR LF; a CR or an LF alone
// ends nothing.
class LineCutter {
 public:
  LineCutter(trqlog::ReadOnlyFile* file, uint64_t from) : file_(file), next_(from) {}

  // The next line: where it starts, its length without its line end, its
  // first byte and whether it holds a zero byte. False at the file's end.
  bool Next(uint64_t* start, uint64_t* length, char* first, bool* zero) {
    if (!Load(next_)) return false;
    *start = next_;
    *first = block_[static_cast<size_t>(next_ - blockStart_)];
    *zero = false;
    char before = 0;  // the byte before `at`, in this line
    for (uint64_t at = next_;;) {
      if (!Load(at)) {  // the last line, without a line end
        *length = at - next_;
        next_ = at;
        return true;
      }
      const char* from = block_.data() + (at - blockStart_);
      size_t left = block_.size() - static_cast<size_t>(at - blockStart_);
      const char* lf = static_cast<const char*>(memchr(from, '\n', left));
      size_t scanned = lf == nullptr ? left : static_cast<size_t>(lf - from);
      *zero = *zero || memchr(from, 0, scanned) != nullptr;
      if (lf == nullptr) {
        before = from[left - 1];
        at += left;
        continue;
      }
      uint64_t lfAt = at + scanned;
      char previous = scanned > 0 ? lf[-1] : before;
      if (lfAt > *start && previous == '\r') {
        *length = lfAt - 1 - *start;
        next_ = lfAt + 1;
        return true;
      }
      before = '\n';
      at = lfAt + 1;
    }
  }

 private:
  // The block that holds `at`; false when `at` is at or past the end.
  bool Load(uint64_t at) {
    if (at >= blockStart_ && at < blockStart_ + block_.size()) return true;
    block_.resize(kPieceBytes);
    size_t got = file_->ReadAt(at, &block_[0], block_.size());
    block_.resize(got);
    blockStart_ = at;
    return got > 0;
  }

  trqlog::ReadOnlyFile* file_;
  uint64_t next_;
  std::string block_;
  uint64_t blockStart_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The records of a file that the cursor does not show. The library's reader
// takes a zero byte for the end of the file: its records of a file end at
// the first one, the record that holds it cut there. trqlog reads the rest
// of such a file itself, by the reader's rules (lines cut at CR LF, a line
// that begins with a digit a record): the record that holds the zero byte
// whole, and every record after it, shown after the cursor's records of the
// file and numbered on from them.
struct FileTail {
  struct Extent {
    uint64_t offset, length;
  };
  std::shared_ptr<trqlog::ReadOnlyFile> file;
  bool lastCut = false;  // the cursor's last record ends at the zero byte: `last` is all of it
  Extent last = {0, 0};
  std::vector<Extent> records;  // after the cursor's last record
};

// Reads what the cursor's current file holds after the end of its view:
// from where its last record's text ends in the view. Nothing when the file
// holds no zero byte after the last record's start, and nothing when the
// file under the name no longer holds that record there (rewritten since
// the cursor mapped it).
FileTail ReadTail(const TRQLogPointer& cursor, const std::string& path) {
  FileTail tail;
  if (cursor.view == nullptr || cursor.lineIndex == nullptr || cursor.lineCount < 1) return tail;
  // The index points into the view, which maps the file from its start:
  // the distance is the record's offset in the file.
  const char* last = cursor.lineIndex[cursor.lineCount - 1];
  uintptr_t view = reinterpret_cast<uintptr_t>(cursor.view), at = reinterpret_cast<uintptr_t>(last);
  if (at < view) return tail;
  uint64_t offset = at - view;
  uint64_t inView = strlen(last);
  auto file = std::make_shared<trqlog::ReadOnlyFile>(path);
  if (!file->ok()) return tail;
  std::string head(static_cast<size_t>(std::min<uint64_t>(inView, 4096)), '\0');
  if (file->ReadAt(offset, &head[0], head.size()) != head.size() || memcmp(head.data(), last, head.size()) != 0) {
    return tail;
  }
  char after[2] = {};
  size_t got = file->ReadAt(offset + inView, after, sizeof after);
  bool zeroPassed = got > 0 && after[0] == 0;
  bool lineEnd = got == 2 && after[0] == '\r' && after[1] == '\n';
  if (!zeroPassed && !lineEnd) return tail;
  LineCutter lines(file.get(), offset + inView + (lineEnd ? 2 : 0));
  uint64_t start = 0, length = 0;
  char first = 0;
  bool zero = false;
  if (zeroPassed) {
    // The rest of the record that holds the zero byte.
    lines.Next(&start, &length, &first, &zero);
    tail.lastCut = true;
    tail.last = {offset, inView + length};
  }
  while (lines.Next(&start, &length, &first, &zero)) {
    zeroPassed = zeroPassed || zero;
    if (zeroPassed && IsDigit(first)) tail.records.push_back({start, length});
  }
  tail.file = file;
  return tail;
}

class Reader {
 public:
  explicit Reader(const Options& options) : options_(options) { memset(&cursor_, 0, sizeof cursor_); }
  ~Reader() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
  }

  // Opens the log; prints the reason and returns an exit status on failure.
  // `*empty` tells a log without records (not a failure).
  int Open(bool quietWithoutFiles, bool* empty) {
    Text log = Widen(options_.log);
    Text product = Widen(options_.product);
    unsigned int result;
    if (!options_.dir.empty()) {
      result = TRQOpenLogDirect2(product.c_str(), log.c_str(), Widen(options_.dir).c_str(), &cursor_);
    } else {
      std::string why;
      if (!trq_tools::ResolveLogDir(product, log, trq_tools::LogLookup::kConfiguredLogOnly, &directory_, &why)) {
        Diagnose(options_, why);
        return kExitNoLog;
      }
      result = TRQOpenLog2(product.c_str(), log.c_str(), &cursor_);
    }
    *empty = false;
    if (result == TRQ_ERR_NOT_FOUND && cursor_.isOpen == 1) {
      if (cursor_.fileGen == -1 && cursor_.fileList == nullptr) {
        if (quietWithoutFiles) {
          *empty = true;
          return kExitOk;
        }
        Diagnose(options_, "log " + options_.log + " has no files in " + trq_tools::DisplayPath(Directory()));
        return kExitNoLog;
      }
      *empty = true;  // files, but no records
      return kExitOk;
    }
    if (result != 0) {
      Diagnose(options_, "cannot open log " + options_.log + ": error " + Hex(result));
      return result == TRQ_ERR_INVALID_ARG ? kExitUsage : kExitReadError;
    }
    return kExitOk;
  }

  // The record under the cursor; false when there is none. A record that
  // trqlog reads itself past the end of the cursor's view of the file
  // (FileTail), or one of kPieceBytes or more, is read from its bytes.
  bool Get(Record* record) {
    if (extra_ > 0 || (OnRecord() && cursor_.curLine == cursor_.lineCount && Tail().lastCut)) {
      const FileTail& tail = Tail();
      const FileTail::Extent& at = extra_ > 0 ? tail.records[static_cast<size_t>(extra_ - 1)] : tail.last;
      *record = RecordFrom(RecordBytes(tail.file, at.offset, at.length));
      return true;
    }
    if (OnRecord()) {
      // A long record is read in place, in the view, in pieces. It is told
      // by its length in the view, not by asking the cursor, which (on
      // Windows) converts the whole record before it reports a buffer too
      // short.
      const char* text = cursor_.lineIndex[cursor_.curLine - 1];
      if (memchr(text, 0, kPieceBytes) == nullptr) {
        *record = RecordFrom(RecordBytes(text, strlen(text)));
        return true;
      }
    }
    for (;;) {
      unsigned int length = static_cast<unsigned int>(buffer_.size());
      unsigned int result = TRQGetLog(&cursor_, buffer_.data(), &length);
      if (result == 0) {
        // The length counts the record's bytes as stored (Record::stored).
        record->text = Narrow(Text(buffer_.data()));
        while (!record->text.empty() && (record->text.back() == '\n' || record->text.back() == '\r')) {
          record->text.pop_back();
          --length;
        }
        record->stored = record->textStored = length;
        record->bytes = RecordBytes();
        return true;
      }
      if (result != TRQ_ERR_BUFFER_SHORT) return false;
      buffer_.resize(static_cast<size_t>(length) + 1);
    }
  }

  bool Matches(const Record& whole) const {
    const std::string& record = whole.text;
    if (!options_.kinds.empty()) {
      std::string kind = KindOf(record);
      bool found = false;
      for (const std::string& k : options_.kinds) found = found || k == kind;
      if (!found) return false;
    }
    if (options_.since || options_.until) {
      long t = -1;
      Text stamp = Widen(record.substr(0, record.find(',')));
      if (TRQTimeParseString(stamp.c_str(), &t) != 0) return false;
      if (options_.since && t < options_.sinceTime) return false;
      if (options_.until && t > options_.untilTime) return false;
    }
    return true;
  }

  // The cursor's moves, over the records trqlog reads itself too.
  unsigned int Seek(unsigned int mode, long time, long count) {
    if (mode == TRQ_SEEK_RELATIVE) return Move(count);
    if (mode == TRQ_SEEK_TIME_AFTER) return SeekTimeAfter(time);
    extra_ = 0;
    unsigned int result = TRQSeekLog(mode, time, count, &cursor_);
    if (result != 0 || !OnRecord() || cursor_.curLine != cursor_.lineCount) return result;
    if (mode == TRQ_SEEK_LAST) {
      extra_ = ExtraCount();
    } else if (mode == TRQ_SEEK_TIME_BEFORE) {
      // On to the last of the file's further records at or before the time.
      Record record;
      while (extra_ < ExtraCount()) {
        ++extra_;
        long t = Get(&record) ? RecordTime(record.text) : -1;
        if (t == -1 || t > time) {
          --extra_;
          break;
        }
      }
    }
    return result;
  }

  // The directory of the log's files (ending in a separator or not).
  std::string Directory() const { return options_.dir.empty() ? directory_ : options_.dir; }

  // Where the cursor stands: the file and the record in it.
  std::string File() const { return Narrow(Text(cursor_.curFile, cursor_.curFile + 32).c_str()); }
  int Line() const { return cursor_.curLine + extra_; }
  void Close() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
  }

 private:
  bool OnRecord() const {
    return cursor_.view != nullptr && cursor_.lineIndex != nullptr && cursor_.curLine >= 1 &&
           cursor_.curLine <= cursor_.lineCount;
  }

  // The current file's tail, read once for each file the cursor maps.
  const FileTail& Tail() {
    if (tailView_ != cursor_.view || tailCount_ != cursor_.lineCount || tailFile_ != File()) {
      tail_ = ReadTail(cursor_, Directory() + "/" + File());
      tailView_ = cursor_.view;
      tailCount_ = cursor_.lineCount;
      tailFile_ = File();
    }
    return tail_;
  }
  int ExtraCount() { return OnRecord() ? static_cast<int>(Tail().records.size()) : 0; }

  // To record `line` of the cursor's own in the current file.
  unsigned int ToCursorLine(long line) {
    extra_ = 0;
    return line == cursor_.curLine ? 0 : TRQSeekLog(TRQ_SEEK_RELATIVE, 0, line - cursor_.curLine, &cursor_);
  }

  // To record `target` of the current file, counting the tail's records
  // after the cursor's.
  unsigned int ToLine(long target) {
    long own = std::min<long>(target, cursor_.lineCount);
    unsigned int result = ToCursorLine(own);
    if (result == 0) extra_ = static_cast<int>(target - own);
    return result;
  }

  // A relative move, a file at a time: the cursor moves between files and
  // within its own records, the tail's records follow its last one.
  unsigned int Move(long n) {
    while (n != 0) {
      if (!OnRecord()) {
        // Before the first or after the last record: the cursor's own.
        extra_ = 0;
        return TRQSeekLog(TRQ_SEEK_RELATIVE, 0, n, &cursor_);
      }
      long count = cursor_.lineCount;
      long at = cursor_.curLine + extra_;
      if (n > 0) {
        if (extra_ == 0 && n <= count - at) return TRQSeekLog(TRQ_SEEK_RELATIVE, 0, n, &cursor_);
        long total = count + ExtraCount();
        if (at + n <= total) return ToLine(at + n);
        // On to the next file's first record.
        if (unsigned int result = ToCursorLine(count)) return result;
        n -= total - at + 1;
        if (unsigned int result = TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor_)) return result;
      } else {
        if (extra_ == 0 && at + n >= 1) return TRQSeekLog(TRQ_SEEK_RELATIVE, 0, n, &cursor_);
        if (at + n >= 1) return ToLine(at + n);
        // Back to the previous file's last record.
        if (unsigned int result = ToCursorLine(1)) return result;
        n += at;
        if (unsigned int result = TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, &cursor_)) return result;
        extra_ = ExtraCount();
      }
    }
    return 0;
  }

  // The cursor's time seek forward sees only its own records: the first
  // record at or after the time may be one of the tail's records of the
  // file before the one it found (or of the last file, when it found none).
  unsigned int SeekTimeAfter(long time) {
    extra_ = 0;
    unsigned int found = TRQSeekLog(TRQ_SEEK_TIME_AFTER, time, 0, &cursor_);
    if (found == 0 && cursor_.curLine != 1) return 0;
    if (found != 0 && found != TRQ_ERR_END_OF_LOG) return found;
    unsigned int back = found == 0 ? Move(-1) : Seek(TRQ_SEEK_LAST, 0, 0);
    if (back != 0) return found == 0 ? Move(1) : found;
    int first = 0;  // the tail's earliest record at or after the time
    Record record;
    while (extra_ > 0) {
      long t = Get(&record) ? RecordTime(record.text) : -1;
      if (t == -1 || t < time) break;
      first = extra_--;
    }
    if (first > 0) return ToLine(cursor_.lineCount + first);
    // None: from the file's last record back to where the cursor's seek ended.
    unsigned int onward = Move(1);
    return found == 0 ? onward : found;
  }

  const Options& options_;
  TRQLogPointer cursor_;
  std::vector<TRQ_WCHAR> buffer_ = std::vector<TRQ_WCHAR>(4096);
  std::string directory_;
  int extra_ = 0;  // above 0: on that record of the tail (the cursor stands on its last record)
  FileTail tail_;
  const char* tailView_ = nullptr;
  int tailCount_ = -1;
  std::string tailFile_;
};

using trqlog::FileIdentity;
using trqlog::IdentityOf;

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.file == b.file;
}

using RecordHash = size_t;

// A long record by its first piece and its length.
RecordHash HashOf(const Record& record) {
  RecordHash hash = std::hash<std::string>()(record.text);
  return record.whole() ? hash : hash ^ std::hash<uint64_t>()(record.stored);
}

// How far following has come: the file of the last record passed (printed,
// or left out by a filter), the records of that file passed so far (by the
// hash of their text, records 1 to `line`), that file's identity when it
// was read, unknown when it could not be taken safely, and the files passed
// to their end before it.
struct Position {
  std::string file;
  int line = 0;   // 0: nothing passed yet
  long time = 0;  // the record time of the last record passed
  std::vector<RecordHash> passed;
  FileIdentity identity;
  std::set<std::string> left;
};

// Hashes of the records of the cursor's file from record 1 to the one
// before the cursor; the cursor ends where it stood.
std::vector<RecordHash> HashesBefore(Reader& reader) {
  std::vector<RecordHash> hashes;
  int at = reader.Line();
  if (at <= 1 || reader.Seek(TRQ_SEEK_RELATIVE, 0, 1 - at) != 0) return hashes;
  Record record;
  for (int line = 1; line < at; ++line) {
    hashes.push_back(reader.Get(&record) ? HashOf(record) : 0);
    reader.Seek(TRQ_SEEK_RELATIVE, 0, 1);
  }
  return hashes;
}

// Takes the record under the cursor as passed. In a file not followed
// before, the records ahead of it count as passed too.
void Pass(Reader& reader, const Record& record, Position* position) {
  if (reader.File() != position->file) {
    if (!position->file.empty()) position->left.insert(position->file);
    position->file = reader.File();
    position->passed = HashesBefore(reader);
    position->identity = FileIdentity();
  }
  position->passed.push_back(HashOf(record));
  position->line = reader.Line();
  position->time = RecordTime(record.text);
}

// Prints records forward from the cursor until the end; keeps the position
// of the last one printed (or passed).
void PrintForward(Reader& reader, const Options& options, Position* position) {
  Record record;
  do {
    if (!reader.Get(&record)) break;
    Pass(reader, record, position);
    if (reader.Matches(record)) Print(record, options.output, options.raw, options.maxLine);
  } while (reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) == 0);
}

// The last records (-n), or all of them newest first (--reverse): back from
// the end, or from --until. -n goes back to the oldest of its records and
// prints them forward from there, so that none is held meanwhile. With
// --follow, the position is the newest record, where following goes on.
void PrintBackward(Reader& reader, const Options& options, Position* position) {
  unsigned int result =
      options.until ? reader.Seek(TRQ_SEEK_TIME_BEFORE, options.untilTime, 0) : reader.Seek(TRQ_SEEK_LAST, 0, 0);
  Record record;
  if (result == 0 && options.follow && reader.Get(&record)) Pass(reader, record, position);
  long found = 0;
  while (result == 0 && (options.last < 0 || found < options.last)) {
    if (!reader.Get(&record)) break;
    if (reader.Matches(record)) {
      ++found;
      if (options.reverse) Print(record, options.output, options.raw, options.maxLine);
    }
    // Older than --since: nothing further back matches in a log whose
    // records are in time order.
    if (options.since) {
      long t = RecordTime(record.text);
      if (t != -1 && t < options.sinceTime) break;
    }
    if (found == options.last) break;
    result = reader.Seek(TRQ_SEEK_RELATIVE, 0, -1);
  }
  if (options.reverse || found == 0) return;
  // Before the first record of the log: onto it.
  if (result != 0 && reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) != 0) return;
  long printed = 0;
  do {
    if (!reader.Get(&record)) break;
    if (reader.Matches(record)) {
      Print(record, options.output, options.raw, options.maxLine);
      ++printed;
    }
  } while (printed < found && reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) == 0);
}

// The records from the first, or from --since, to the end.
void PrintFromStart(Reader& reader, const Options& options, Position* position) {
  unsigned int result = 0;
  if (options.since) result = reader.Seek(TRQ_SEEK_TIME_AFTER, options.sinceTime, 0);
  if (result == 0) PrintForward(reader, options, position);
}

// Where the records of the followed file that were not passed yet begin,
// after the file was rewritten under its name (a delete or a replace) or
// changed in a way appending cannot explain. The file's records are
// matched in order against the texts passed: a record whose text was
// passed, at or after the last one matched, was passed; every record after
// the last match was not. So a delete loses nothing that came after, and
// a replace shows nothing again unless it changed the newest records
// passed: a changed record at the end cannot be told from a new one (a
// delete of it and a new record leave the same file), and then it is shown
// again rather than a new record skipped. The cursor, on the file's last
// record on entry, ends on the first record not passed; false when there
// is none.
bool FindFirstNotPassed(Reader& reader, Position* position) {
  int count = reader.Line();
  std::unordered_map<RecordHash, std::vector<int>> where;  // hash -> indexes into `passed`, ascending
  for (size_t i = 0; i < position->passed.size(); ++i) where[position->passed[i]].push_back(static_cast<int>(i));
  std::vector<RecordHash> hashes;
  if (reader.Seek(TRQ_SEEK_RELATIVE, 0, 1 - count) != 0) return false;
  Record record;
  int next = 0;       // the first passed text not matched yet
  int lastMatch = 0;  // record number of the last record matched
  for (int line = 1; line <= count; ++line) {
    if (line > 1 && reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) != 0) return false;
    RecordHash hash = reader.Get(&record) ? HashOf(record) : 0;
    hashes.push_back(hash);
    auto found = where.find(hash);
    if (found == where.end()) continue;
    auto at = std::lower_bound(found->second.begin(), found->second.end(), next);
    if (at == found->second.end()) continue;
    next = *at + 1;
    lastMatch = line;
  }
  hashes.resize(static_cast<size_t>(lastMatch));
  position->passed = hashes;
  position->line = lastMatch;
  // From the file's last record to the one after the last match, which may
  // be in a later file.
  return reader.Seek(TRQ_SEEK_RELATIVE, 0, lastMatch + 1 - count) == 0;
}

// Whether the followed file, as the cursor has it now, is the file that was
// read before with records appended: the same file, not shorter, holding at
// least the records passed, the last of them unchanged. `before` and
// `after` are its identity taken before and after the cursor read it: when
// they differ, the cursor may have read either file.
bool OnlyAppended(Reader& reader, const Position& position, const FileIdentity& before, const FileIdentity& after) {
  if (!SameFile(position.identity, before) || !SameFile(before, after) || before.size < position.identity.size) {
    return false;
  }
  int count = reader.Line();
  if (count < position.line || position.passed.size() != static_cast<size_t>(position.line)) return false;
  Record record;
  bool same = reader.Seek(TRQ_SEEK_RELATIVE, 0, position.line - count) == 0 && reader.Get(&record) &&
              HashOf(record) == position.passed.back();
  reader.Seek(TRQ_SEEK_RELATIVE, 0, count - reader.Line());  // back to the file's last record
  return same;
}

// One round of following. The reader sees appended records and new files
// only when it opens the log again: this opens it, goes back from the last
// record to the file of the last record passed, and prints what came after
// it. When that file was rewritten since, the records already passed are
// found in it by their text (FindFirstNotPassed).
void PrintNewRecords(const Options& options, Position* position) {
  Reader reader(options);
  bool empty = false;
  if (reader.Open(true, &empty) != kExitOk || empty) return;
  if (position->line == 0) {
    PrintForward(reader, options, position);
    return;
  }
  std::string path = reader.Directory() + "/" + position->file;
  FileIdentity before = IdentityOf(path);
  if (reader.Seek(TRQ_SEEK_LAST, 0, 0) != 0) return;
  while (reader.File() != position->file) {
    if (position->left.count(reader.File()) != 0) {
      // Back at a file passed before without meeting the followed one: it
      // has no records any more (a delete took them all). What was not
      // passed begins after it.
      if (reader.Seek(TRQ_SEEK_RELATIVE, 0, 1) == 0) PrintForward(reader, options, position);
      return;
    }
    // To the last record of the previous file that has records.
    if (reader.Seek(TRQ_SEEK_RELATIVE, 0, -reader.Line()) != 0) {
      // The followed file is gone (removed as too old) or has no records,
      // and no file passed before is left to tell where to go on: go on
      // with the records after the last time passed.
      if (reader.Seek(TRQ_SEEK_TIME_AFTER, position->time + 1, 0) == 0) PrintForward(reader, options, position);
      return;
    }
  }
  // The cursor has read the file now; its identity is known for the next
  // round only if the name stood for one file all the while.
  FileIdentity after = IdentityOf(path);
  bool more;
  if (OnlyAppended(reader, *position, before, after)) {
    more = reader.Seek(TRQ_SEEK_RELATIVE, 0, position->line - reader.Line() + 1) == 0;
  } else {
    more = FindFirstNotPassed(reader, position);
  }
  position->identity = SameFile(before, after) ? before : FileIdentity();
  if (more) PrintForward(reader, options, position);
}

int Run(const Options& options) {
  Position position;
  {
    Reader reader(options);
    bool empty = false;
    int status = reader.Open(options.follow, &empty);
    if (status != kExitOk) return status;
    if (!empty) {
      if (options.last >= 0 || options.reverse) {
        PrintBackward(reader, options, &position);
      } else {
        PrintFromStart(reader, options, &position);
      }
    }
  }
  FlushOut();
  if (!options.follow) return kExitOk;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PrintNewRecords(options, &position);
    FlushOut();
  }
}

// ---- Statistics ------------------------------------------------------------------

constexpr long kBarWidth = 50;
constexpr long kHour = 3600;
const char* const kKinds[] = {"ERROR", "EVENT", "BDATA", "DEBUG", "HISTORY"};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

struct HourCount {
  long records = 0;
  long errors = 0;
};

struct Counts {
  long records = 0;
  long byKind[kKindCount + 1] = {};  // kKinds, then any other kind
  long untimed = 0;                  // records whose stamp does not parse
  std::map<long, HourCount> hours;   // by the start of the local hour
  std::string first, last;           // stamps of the first and last timed record
};

// The local time of t as the library writes it in a log
// ("2018/04/05 10:24:44 +09:00"), in the library's zone (TZ off Windows, the
// system's zone on Windows), so that the hours are those of the records'
// own stamps; empty when it cannot be had.
std::string LocalStamp(long t) {
  TRQ_WCHAR text[64] = {};
  TRQTimeCalcString(t, text, 64);
  std::string stamp = Narrow(Text(text));
  bool wellFormed = stamp.size() >= 19 && AllDigits(stamp.substr(14, 2)) && AllDigits(stamp.substr(17, 2));
  return wellFormed ? stamp : std::string();
}

// The start of the local hour that holds t: minutes and seconds of the
// local time taken off, which also holds in zones of half an hour and
// across a change of daylight saving time.
long HourStart(long t) {
  std::string stamp = LocalStamp(t);
  if (stamp.empty()) return t - t % kHour;
  auto twoDigits = [&](size_t at) { return (stamp[at] - '0') * 10L + (stamp[at + 1] - '0'); };
  return t - twoDigits(14) * 60L - twoDigits(17);
}

std::string HourLabel(long start) {
  std::string stamp = LocalStamp(start);
  return stamp.empty() ? std::string("?") : stamp.substr(0, 13) + ":00";
}

void Count(const Record& whole, Counts* counts) {
  const std::string& record = whole.text;
  ++counts->records;
  std::string kind = KindOf(record);
  size_t k = 0;
  while (k < kKindCount && kind != kKinds[k]) ++k;
  ++counts->byKind[k];
  long t = RecordTime(record);
  if (t == -1) {
    ++counts->untimed;
    return;
  }
  std::string stamp = record.substr(0, record.find(','));
  if (counts->first.empty()) counts->first = stamp;
  counts->last = stamp;
  HourCount& hour = counts->hours[HourStart(t)];
  ++hour.records;
  if (k == 0) ++hour.errors;
}

// "!!!#######": the hour's records scaled to the busiest hour, its ERROR
// records in front; every hour with records gets at least one mark, and
// every hour with an error at least one '!'.
std::string Bar(const HourCount& hour, long busiest) {
  if (hour.records == 0 || busiest == 0) return "";
  long length = (hour.records * kBarWidth + busiest - 1) / busiest;
  long errors = hour.errors == 0 ? 0 : (hour.errors * kBarWidth + busiest - 1) / busiest;
  if (errors > length) errors = length;
  return std::string(static_cast<size_t>(errors), '!') + std::string(static_cast<size_t>(length - errors), '#');
}

void PrintHour(long start, const HourCount& hour, long busiest) {
  Out("%s %8ld %7ld  %s\n", HourLabel(start).c_str(), hour.records, hour.errors, Bar(hour, busiest).c_str());
}

void PrintCounts(const Options& options, const Counts& counts) {
  if (counts.records == 0) {
    Out("log %s: no records\n", options.log.c_str());
    return;
  }
  if (counts.first.empty()) {
    Out("log %s: %ld records\n\n", options.log.c_str(), counts.records);
  } else {
    Out("log %s: %ld records, %s to %s\n\n", options.log.c_str(), counts.records, EscapeControls(counts.first).c_str(),
        EscapeControls(counts.last).c_str());
  }
  Out("kind      records   share\n");
  for (size_t k = 0; k <= kKindCount; ++k) {
    if (k == kKindCount && counts.byKind[k] == 0) break;
    Out("%-8s %8ld  %5.1f%%\n", k < kKindCount ? kKinds[k] : "other", counts.byKind[k],
        100.0 * static_cast<double>(counts.byKind[k]) / static_cast<double>(counts.records));
  }
  if (counts.untimed > 0) Out("\n%ld records without a time stamp are not in the hours below.\n", counts.untimed);
  if (counts.hours.empty()) return;

  long busiest = 0;
  for (const auto& hour : counts.hours) busiest = hour.second.records > busiest ? hour.second.records : busiest;
  Out("\nhour (local)      records  errors  (# records, ! ERROR; %ld marks = %ld records)\n", kBarWidth, busiest);
  long previous = 0;
  bool any = false;
  for (const auto& hour : counts.hours) {
    if (any) {
      // Hours without records between two with records: shown one by one
      // when they are few, as one line when they are many.
      long gap = (hour.first - previous) / kHour - 1;
      if (gap > 3) {
        Out("  ... %ld hours without records\n", gap);
      } else {
        for (long g = 1; g <= gap; ++g) PrintHour(HourStart(previous + g * kHour), HourCount(), busiest);
      }
    }
    PrintHour(hour.first, hour.second, busiest);
    previous = hour.first;
    any = true;
  }
}

int RunStats(const Options& options) {
  Reader reader(options);
  bool empty = false;
  int status = reader.Open(false, &empty);
  if (status != kExitOk) return status;
  Counts counts;
  unsigned int result = empty ? TRQ_ERR_NOT_FOUND : 0;
  if (result == 0 && options.since) result = reader.Seek(TRQ_SEEK_TIME_AFTER, options.sinceTime, 0);
  Record record;
  while (result == 0 && reader.Get(&record)) {
    if (reader.Matches(record)) Count(record, &counts);
    result = reader.Seek(TRQ_SEEK_RELATIVE, 0, 1);
  }
  PrintCounts(options, counts);
  FlushOut();
  return kExitOk;
}

bool ParseTime(const char* text, long* value) {
  Text wide = Widen(text);
  return TRQTimeParseString(wide.c_str(), value) == 0;
}

int Usage(const std::string& message) {
  OutError(trq_tools::CommandLineErrorText("trqlog", message));
  return kExitUsage;
}

// --kind: names separated by commas, in any case.
bool AddKinds(const std::string& list, Options* options, std::string* error) {
  for (const std::string& k : SplitAll(list, ',')) {
    std::string upper;
    for (char c : k) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    bool known = false;
    for (const char* kind : kKinds) known = known || upper == kind;
    if (!known) {
      *error = "unknown kind " + k + " (ERROR, EVENT, BDATA, DEBUG, HISTORY)";
      return false;
    }
    options->kinds.push_back(upper);
  }
  return true;
}

enum OptionId {
  kOptProduct = 1,
  kOptDir,
  kOptSince,
  kOptUntil,
  kOptKind,
  kOptOutput,
  kOptReverse,
  kOptStats,
  kOptRaw,
  kOptMaxLine
};

// Applies one option with its value; returns an exit status other than
// kExitOk, after saying why, when it cannot.
int ApplyOption(int id, const std::string& name, const char* value, Options* options) {
  switch (id) {
    case kOptProduct: options->product = value; break;
    case kOptDir: options->dir = value; break;
    case kOptSince:
    case kOptUntil: {
      long t;
      if (!ParseTime(value, &t)) {
        Err("trqlog: %s: not a time stamp: %s (use 2018/04/05 10:24:44, optionally with .mmm and +09:00)\n",
            name.c_str(), value);
        return kExitBadTime;
      }
      (id == kOptSince ? options->sinceTime : options->untilTime) = t;
      (id == kOptSince ? options->since : options->until) = true;
      break;
    }
    case 'n': {
      char* end = nullptr;
      long n = strtol(value, &end, 10);
      if (*value == 0 || *end != 0 || n < 0) return Usage("-n needs a count of 0 or more");
      options->last = n;
      break;
    }
    case kOptKind: {
      std::string error;
      if (!AddKinds(value, options, &error)) return Usage(error);
      break;
    }
    case kOptOutput: {
      std::string o = value;
      if (o == "text") {
        options->output = Output::kText;
      } else if (o == "csv") {
        options->output = Output::kCsv;
      } else if (o == "json") {
        options->output = Output::kJson;
      } else {
        return Usage("--output is text, csv or json");
      }
      break;
    }
    case kOptReverse: options->reverse = true; break;
    case kOptStats: options->stats = true; break;
    case kOptRaw: options->raw = true; break;
    case kOptMaxLine: {
      char* end = nullptr;
      errno = 0;
      unsigned long long bytes = strtoull(value, &end, 10);
      if (*value < '0' || *value > '9' || *end != 0 || errno == ERANGE) {
        return Usage("--max-line needs a count of bytes (0: no limit)");
      }
      options->maxLine = bytes;
      break;
    }
    case 'f': options->follow = true; break;
  }
  return kExitOk;
}

// Options that cannot go together.
int CheckCombination(const Options& options) {
  if (options.follow && (options.reverse || options.until)) {
    return Usage("--follow goes forward without an end: not with --reverse or --until");
  }
  if (options.stats && (options.follow || options.reverse || options.last >= 0 || options.output != Output::kText)) {
    return Usage("--stats counts the records: not with --follow, --reverse, -n or --output");
  }
  if (options.raw && options.output != Output::kText) {
    return Usage("--raw is for the text output; csv and json have their own quoting");
  }
  return kExitOk;
}

constexpr int kHelpRequested = -1;

// Reads the command line into `options`: kExitOk, kHelpRequested, or the
// exit status of a bad command line (after saying why).
int ParseCommandLine(int argc, char** argv, Options* options) {
  static const option kOptions[] = {
      {"product", required_argument, nullptr, kOptProduct},
      {"dir", required_argument, nullptr, kOptDir},
      {"since", required_argument, nullptr, kOptSince},
      {"until", required_argument, nullptr, kOptUntil},
      {"kind", required_argument, nullptr, kOptKind},
      {"output", required_argument, nullptr, kOptOutput},
      {"reverse", no_argument, nullptr, kOptReverse},
      {"stats", no_argument, nullptr, kOptStats},
      {"raw", no_argument, nullptr, kOptRaw},
      {"max-line", required_argument, nullptr, kOptMaxLine},
      {"follow", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  trq_tools::OptionParser parser(argc, argv, "n:fh", kOptions);
  const char* value = nullptr;
  for (int id; (id = parser.Next(&value)) != trq_tools::OptionParser::kEnd;) {
    if (id == trq_tools::OptionParser::kBad) return Usage(parser.error());
    if (id == 'h') return kHelpRequested;
    int status = ApplyOption(id, parser.name(), value, options);
    if (status != kExitOk) return status;
  }
  int operand = parser.operand_index();
  if (operand >= argc) return Usage("which log?");
  if (operand + 1 < argc) return Usage("one log at a time");
  options->log = argv[operand];
  return CheckCombination(*options);
}

}  // namespace

int main(int argc, char** argv) {
  trqlog::SetUpStandardStreams();
  std::vector<std::string> arguments = trqlog::Arguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& argument : arguments) utf8Argv.push_back(&argument[0]);
  utf8Argv.push_back(nullptr);
  Options options;
  int status = ParseCommandLine(static_cast<int>(arguments.size()), utf8Argv.data(), &options);
  if (status == kHelpRequested) {
    OutText(kUsage);
    FlushOut();
    return kExitOk;
  }
  if (status != kExitOk) return status;
  options.productOrigin = "--product";
  if (options.product.empty()) {
    trq_tools::ProductChoice installed = trq_tools::InstalledProduct();
    if (installed.name.empty()) {
      Err("trqlog: no product: the installed product's name is empty (%s); give --product\n", installed.origin.c_str());
      return kExitNoLog;
    }
    options.product = installed.name;
    options.productOrigin = installed.origin;
  }
  return options.stats ? RunStats(options) : Run(options);
}
