// trqlog's view of a log: the library's cursor, and the records past the
// end of its view of a file, as one sequence of records.
#include "reader.h"

#include <string.h>

#include <algorithm>

#include "common/display_path.h"
#include "common/log_config.h"
#include "common/record_fields.h"

namespace trqlog {
namespace {

using trq_tools::KindOf;

// A diagnostic about the log. The first one of a run first names the
// product read and where that choice came from, so that a log looked up
// below another product than expected shows at once (the service's own log
// belongs to no product).
void Diagnose(const Options& options, const std::string& message) {
  static bool productNamed = false;
  if (!productNamed && !options.serviceLog) {
    Err("trqlog: product %s (%s)\n", options.product.c_str(), options.productOrigin.c_str());
    productNamed = true;
  }
  Err("trqlog: %s\n", message.c_str());
}

}  // namespace

bool ParseTime(const std::string& text, long* value) {
  Text wide = Widen(text);
  return TRQTimeParseString(wide.c_str(), value) == 0;
}

long RecordTime(const std::string& record) {
  long t = -1;
  return ParseTime(record.substr(0, record.find(',')), &t) ? t : -1;
}

int Reader::Open(bool quietWithoutFiles, bool* empty) {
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

bool Reader::Get(Record* record) {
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

bool Reader::Matches(const Record& whole) const {
  const std::string& record = whole.text;
  if (!options_.kinds.empty()) {
    std::string kind = KindOf(record);
    bool found = false;
    for (const std::string& k : options_.kinds) found = found || k == kind;
    if (!found) return false;
  }
  if (options_.since || options_.until) {
    long t = -1;
    if (!ParseTime(record.substr(0, record.find(',')), &t)) return false;
    if (options_.since && t < options_.sinceTime) return false;
    if (options_.until && t > options_.untilTime) return false;
  }
  return true;
}

unsigned int Reader::Seek(unsigned int mode, long time, long count) {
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

const FileTail& Reader::Tail() {
  if (tailView_ != cursor_.view || tailCount_ != cursor_.lineCount || tailFile_ != File()) {
    tail_ = ReadTail(cursor_, Directory() + "/" + File());
    tailView_ = cursor_.view;
    tailCount_ = cursor_.lineCount;
    tailFile_ = File();
  }
  return tail_;
}

// To record `line` of the cursor's own in the current file.
unsigned int Reader::ToCursorLine(long line) {
  extra_ = 0;
  return line == cursor_.curLine ? 0 : TRQSeekLog(TRQ_SEEK_RELATIVE, 0, line - cursor_.curLine, &cursor_);
}

// To record `target` of the current file, counting the tail's records
// after the cursor's.
unsigned int Reader::ToLine(long target) {
  long own = std::min<long>(target, cursor_.lineCount);
  unsigned int result = ToCursorLine(own);
  if (result == 0) extra_ = static_cast<int>(target - own);
  return result;
}

// A relative move, a file at a time: the cursor moves between files and
// within its own records, the tail's records follow its last one.
unsigned int Reader::Move(long n) {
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
unsigned int Reader::SeekTimeAfter(long time) {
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

}  // namespace trqlog
