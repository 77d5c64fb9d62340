// --follow: the rounds that print what was written since the last one,
// through appends, new files, rotation and files rewritten or removed.
#include "follow.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "listing.h"
#include "platform.h"

namespace trqlog {
namespace {

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.file == b.file;
}

// A long record by its first piece and its length.
RecordHash HashOf(const Record& record) {
  RecordHash hash = std::hash<std::string>()(record.text);
  return record.whole() ? hash : hash ^ std::hash<uint64_t>()(record.stored);
}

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace trqlog
