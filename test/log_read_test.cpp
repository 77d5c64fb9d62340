// The log reader: the file set of a log, the mapped file with its line
// index, and the cursor that walks records by position and by time.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TRQCommon.h"
#include "error_record.h"
#include "log_read.h"
#include "log_read_fixture.h"
#include "os/os.h"
#include "os_pieces.h"
#include "recorded_failure.h"
#include "test_support.h"
#include "wtext.h"

namespace trq_test {
namespace {

using trq::reader::ChosenFile;
using trq::reader::FileList;
using trq::reader::LogFileInfo;

// 2018-04-02 and 2018-04-04 at 00:00:00 UTC.
constexpr long kApr2 = 1522627200;
// Lies 2 * 86400 = 172800 seconds after kApr2. The fixtures rely on that gap: records based on
// kApr2 and kApr4 have a whole day without records between them, so a time such as kApr2 + 86400
// falls between two files.
constexpr long kApr4 = 1522800000;

// What a test expects to find in the failure record. The module has no field because LastFailureIs
// always demands TRQ_MODULE_COMMON. The strings are borrowed pointers, so they must outlive the
// comparison; string literals do.
struct Failure {
  unsigned int code;
  unsigned int line;
  const char* operation;
  const char* unit;
};

::testing::AssertionResult LastFailureIs(const Failure& expected) {
  // Takes the most recently recorded failure, so the check belongs directly after the call under
  // test. Another failing library call in between would leave its own record to be compared.
  Recorded record = LastFailure();
  // The module is compared but not printed, so a message whose two halves look the same means that
  // the module differed.
  if (record.code != expected.code || record.line != expected.line || record.operation != expected.operation ||
      record.unit != expected.unit || record.module != TRQ_MODULE_COMMON) {
    char text[300];
    snprintf(text, sizeof text, "recorded 0x%08X line %u %s in %s, expected 0x%08X line %u %s in %s", record.code,
             record.line, record.operation.c_str(), record.unit.c_str(), expected.code, expected.line,
             expected.operation, expected.unit);
    return ::testing::AssertionFailure() << text;
  }
  return ::testing::AssertionSuccess();
}

// Fills in the unit for failures raised by the reader itself. A failure from another unit, such as
// a stamp that does not parse, needs a Failure written out in full.
Failure InReader(unsigned int code, unsigned int line, const char* operation) {
  return Failure{code, line, operation, "LogRead"};
}

// A zeroed cursor that is closed at the end of the test if still open.
struct Cursor {
  TRQLogPointer c;
  // Zeroing makes isOpen 0 and the file list, view and line index null, so a test may hand the
  // cursor straight to SearchFile or MapLogFile without opening it first.
  Cursor() { memset(&c, 0, sizeof c); }
  ~Cursor() {
    // Closing depends on isOpen because TRQCloseLog fails on a closed cursor and records that
    // failure. A test that fills the file list or the view without TRQOpenLogDirect2 keeps isOpen
    // at 0 and has to release them itself.
    if (c.isOpen == 1) TRQCloseLog(&c);
  }
  TRQLogPointer* operator->() { return &c; }
  TRQLogPointer* get() { return &c; }
};

// The record under the cursor as narrow text; "" when TRQGetLog fails.
std::string Current(TRQLogPointer* cursor, unsigned int* code = nullptr) {
  Char text[2048];
  // Goes in as the capacity and comes out as the record's length. The terminator needs a place
  // too, so records of up to 2047 characters fit and a longer one would come back as "".
  unsigned int length = 2048;
  unsigned int result = TRQGetLog(cursor, text, &length);
  if (code != nullptr) *code = result;
  // Records begin with a digit, so an empty result stands for a failed read and not for an empty
  // record. The reason for the failure is available through `code`.
  return result == 0 ? N(text) : std::string();
}

// The tag of the record under the cursor: the text after ",EVENT,".
std::string Tag(TRQLogPointer* cursor) {
  std::string text = Current(cursor);
  size_t at = text.find(",EVENT,");
  // 7 is the length of ",EVENT,". Text without that marker is returned whole, so "12345 no comma"
  // is its own tag, while a failed read gives "", which the step tables use for "no record here".
  return at == std::string::npos ? text : text.substr(at + 7);
}

// Records of time base + 60 * i tagged prefix + i, for i in 1..count.
std::string RecordFile(long base, const std::string& prefix, int count) {
  std::vector<std::string> lines;
  // Counting starts at 1, so the first record is 60 seconds after base and nothing lies at base
  // itself. With base kApr2, record 5 has time kApr2 + 300, and a seek to at or before kApr2 finds
  // nothing.
  for (int i = 1; i <= count; ++i) lines.push_back(RecordText(base + 60 * i, prefix + std::to_string(i)));
  return Lines(lines);
}

// ---- The file set ----------------------------------------------------------------

TEST(LogFileNames, GenerationAndFileTimeComeFromTheName) {
  // The expected time is the midnight (UTC) of the date in the name less 12 hours: 2018-04-05 is
  // 1522886400, and less 43200 that gives 1522843200. A name that does not parse must give 0 for
  // both values.
  struct Case {
    const char* log;
    const char* file;
    int32_t generation;
    int32_t time;
  } cases[] = {
      {"ALM", "ALM1-20180405.log", 1, 1522843200},
      {"ALM", "ALM12-20180405.log", 12, 1522843200},
      {"ALM", "ALM-20180405.log", 0, 0},  // the hyphen is read as the generation's sign
      {"AL", "ALM1-20180405.log", 0, 0},  // two characters skipped, "M1-..." does not parse
      {"ALM", "ALM-notes.log", 0, 0},
      {"ALM", "AL", 0, 0},                                  // shorter than the log name
      {"ALM", "xyz7-20200301.log", 7, 1583020800 - 43200},  // the log name is skipped unread
      {"ALM", "ALM3-20180230.log", 3, 1519905600},          // 30 February normalises to 2 March
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a parse that fails without writing the generation is
    // noticed.
    int32_t generation = -99;
    int32_t time = trq::reader::ParseLogFileName(W(c.log).c_str(), W(c.file).c_str(), &generation);
    EXPECT_EQ(generation, c.generation) << c.file;
    EXPECT_EQ(time, c.time) << c.file;
  }
}

TEST(LogFileNames, OrderPutsGenerationBeforeTimeAndZeroAfter9999) {
  auto info = [](int32_t generation, int32_t time) {
    LogFileInfo i{};
    i.generation = generation;
    i.time = time;
    return i;
  };
  // The comparison must return exactly -1, 0 or 1, since the value itself is tested and not just
  // its sign.
  struct Case {
    LogFileInfo a, b;
    int expected;
  } cases[] = {
      {info(1, 500), info(2, 100), -1},                                  // generation first
      {info(2, 100), info(2, 500), -1},                                  // then time
      {info(2, 100), info(2, 100), 0},  {info(0, 0), info(9999, 5), 1},  // 0 counts as 10000
      {info(0, 7), info(10000, 7), 0},  {info(0, 0), info(10001, 0), -1},
      {info(-1, 0), info(10001, 0), 1},  // negative: unsigned, after everything
      {info(3, -5), info(3, 5), -1},     // times compare signed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trq::reader::CompareLogFileInfo(c.a, c.b), c.expected)
        << c.a.generation << "/" << c.a.time << " vs " << c.b.generation << "/" << c.b.time;
    // Swapping the arguments must negate the result. A sort over the file list needs this
    // symmetry, above all for the special generations 0 and -1.
    EXPECT_EQ(trq::reader::CompareLogFileInfo(c.b, c.a), -c.expected);
  }
}

std::vector<std::string> ListNames(const FileList& list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.count; ++i) names.push_back(N(list.items[i].name));
  return names;
}

TEST(LogFileSet, ListsMatchingFilesInOrderAndSkipsDirectories) {
  TempDir dir;
  // Written out of order on purpose. Generations sort as numbers, so 7 precedes 10, and equal
  // generations sort by date. ALM-notes.log has generation 0, which counts as 10000 and puts it
  // last. The .txt file and the OTHER log must not be listed.
  for (const char* name : {"ALM2-20180406.log", "ALM10-20180401.log", "ALM-notes.log", "ALM1-20180405.log",
                           "ALM1-20180403.log", "ALM5-20180101.txt", "OTHER1-20180101.log", "alm7-20180101.LOG"}) {
    dir.Write(name, "");
  }
  // Its name would pass as generation 9 and sort between alm7 and ALM10, so its absence from the
  // list shows that the entry's kind is tested and not just its name.
  dir.MakeDir("ALM9-20180101.log");
  FileList* list = trq::reader::CreateFileList(nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(trq::reader::SearchFirstFile(dir.dir().c_str(), W("ALM").c_str(), list), 0u);
  // Names compare without case, as Windows' file find does.
  EXPECT_EQ(ListNames(*list), (std::vector<std::string>{"ALM1-20180403.log", "ALM1-20180405.log", "ALM2-20180406.log",
                                                        "alm7-20180101.LOG", "ALM10-20180401.log", "ALM-notes.log"}));
  trq::reader::DestroyFileList(list);
}

TEST(LogFileSet, NothingToListIsNotFoundAndIsListedAgainNextTime) {
  TempDir dir;
  dir.MakeDir("ALM1-20180405.log");  // a directory alone matches nothing
  Cursor cursor;
  // SearchFile reads the log name and the directory from the cursor. The test fills them in by
  // hand, within the field sizes of 32 and 260 characters, because the cursor was never opened.
  trq::CopyTerminated(cursor->logName, W("ALM").c_str(), 32);
  trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
  ChosenFile chosen;
  EXPECT_EQ(trq::reader::SearchFile(cursor.get(), 3, 0, &chosen), TRQ_ERR_NOT_FOUND);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_NOT_FOUND, 1181, "SearchFirstFile")));
  // A failed search must not leave an empty list on the cursor. A list kept there would be used by
  // the next search, and the file written further down would not be found.
  EXPECT_EQ(cursor->fileList, nullptr);

  Text missing = dir.dir() + W("missing\\");
  FileList* list = trq::reader::CreateFileList(nullptr);
  // A directory that does not exist gives the same code as one without matching files. The list
  // belongs to the caller after a failure as well, hence the destroy that follows.
  EXPECT_EQ(trq::reader::SearchFirstFile(missing.c_str(), W("ALM").c_str(), list), TRQ_ERR_NOT_FOUND);
  trq::reader::DestroyFileList(list);

  dir.Write("ALM2-20180405.log", "");
  ASSERT_EQ(trq::reader::SearchFile(cursor.get(), 3, 0, &chosen), 0u);
  EXPECT_EQ(N(chosen.path), N(dir.dir() + W("ALM2-20180405.log")));
  // The successful search left its list on the cursor. The cursor is not open, so its destructor
  // will not close it, and the list has to be destroyed here.
  trq::reader::DestroyFileList(static_cast<FileList*>(cursor->fileList));
  cursor->fileList = nullptr;
}

TEST(LogFileSet, ModesChooseByPositionAndTime) {
  TempDir dir;
  dir.Write("ALM1-20180405.log", "");
  dir.Write("ALM2-20180407.log", "");
  // t1 is the file time of ALM1 (2018-04-05 less 12 hours), and t2 is that of ALM2, dated two days
  // later. The cases refer to the files by these values.
  const int32_t t1 = 1522843200, t2 = t1 + 2 * 86400;
  // Modes 1 and 2 take the next and previous file, 3 and 4 the first and last. Mode 5 takes the
  // last file whose time is at or before the given time. Mode 6 takes the first file whose time is
  // at most 172800 seconds (48 hours) before it: t1 + 172800 still gives ALM1, one second more
  // gives ALM2, and t2 + 172801 gives none.
  struct Case {
    int mode;
    int32_t time;
    int32_t fileTime, fileGen;  // the cursor's current file
    unsigned int code;
    const char* chosen;
    unsigned int line;
  } cases[] = {
      {3, 0, 0, 0, 0, "ALM1-20180405.log", 0},           {4, 0, 0, 0, 0, "ALM2-20180407.log", 0},
      {1, 0, t1, 1, 0, "ALM2-20180407.log", 0},          {2, 0, t2, 2, 0, "ALM1-20180405.log", 0},
      {1, 0, t2, 2, TRQ_ERR_NOT_FOUND, "", 1009},  // next from the last
      {2, 0, t1, 1, TRQ_ERR_NOT_FOUND, "", 1009},  // previous from the first
      {1, 0, t1, 7, TRQ_ERR_NOT_FOUND, "", 1009},  // current file not listed
      {5, t1, 0, 0, 0, "ALM1-20180405.log", 0},          {5, t1 - 1, 0, 0, TRQ_ERR_NOT_FOUND, "", 1009},
      {5, t2 + 5, 0, 0, 0, "ALM2-20180407.log", 0},      {6, t1 + 172800, 0, 0, 0, "ALM1-20180405.log", 0},
      {6, t1 + 172801, 0, 0, 0, "ALM2-20180407.log", 0}, {6, t2 + 172801, 0, 0, TRQ_ERR_NOT_FOUND, "", 1009},
      {0, 0, 0, 0, TRQ_ERR_INVALID_ARG, "", 1002},       {7, 0, 0, 0, TRQ_ERR_INVALID_ARG, "", 1002},
  };
  for (const Case& c : cases) {
    // A new cursor for each case, so that no file list or current file carries over from the case
    // before.
    Cursor cursor;
    trq::CopyTerminated(cursor->logName, W("ALM").c_str(), 32);
    trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
    // In these cases the current file is known by its time and generation. With generation 7 no
    // listed file matches, so there is no place to step from and the search must report not found
    // instead of starting at an end.
    cursor->fileTime = c.fileTime;
    cursor->fileGen = c.fileGen;
    ChosenFile chosen;
    EXPECT_EQ(trq::reader::SearchFile(cursor.get(), c.mode, c.time, &chosen), c.code) << "mode " << c.mode;
    if (c.code == 0) {
      EXPECT_EQ(N(chosen.path), N(dir.dir() + W(c.chosen))) << "mode " << c.mode;
    } else {
      EXPECT_EQ(chosen.path[0], 0);
      // A mode outside 1 to 6 is refused by SearchFile before it looks for a file. The other
      // failures come from the choice among the listed files and are recorded under
      // SearchNextFile.
      EXPECT_TRUE(
          LastFailureIs(InReader(c.code, c.line, c.code == TRQ_ERR_INVALID_ARG ? "SearchFile" : "SearchNextFile")));
    }
    trq::reader::DestroyFileList(static_cast<FileList*>(cursor->fileList));
    cursor->fileList = nullptr;
  }
}

// ---- The mapped file ---------------------------------------------------------

// Maps `bytes` as a file of the cursor's directory; the records it indexed.
struct Mapped {
  // Declared before the cursor so that it is destroyed after it. The destructor's body unmaps
  // first of all, which matters on Windows, where a file with a mapped view cannot be deleted.
  TempDir dir;
  Cursor cursor;
  unsigned int result = 0;

  explicit Mapped(const std::string& bytes, const char* name = "ALM1-20180405.log") {
    dir.Write(name, bytes);
    trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
    // The result is kept and not asserted, so the same fixture serves the tests in which mapping
    // is meant to fail.
    result = trq::reader::MapLogFile(cursor.get(), (dir.dir() + W(name)).c_str());
  }
  // Runs after a failed mapping too, so UnmapLogFile has to accept a cursor without a view. isOpen
  // stays 0 here, which is why the cursor's own destructor does not unmap.
  ~Mapped() { trq::reader::UnmapLogFile(cursor.get()); }

  std::vector<std::string> Records() {
    std::vector<std::string> out;
    // GetLine checks curLine before it looks at the requested number, and at 0 it would report the
    // beginning of the log. Any value from 1 to lineCount would do; the loop picks the record
    // through n.
    cursor->curLine = 1;
    for (int n = 1; n <= cursor->lineCount; ++n) {
      const char* text = nullptr;
      size_t length = 0;
      if (trq::reader::GetLine(cursor.get(), n, &text, &length) != 0) break;
      // Built from pointer and length, so a wrong length shows up as missing or extra characters
      // in the comparison.
      out.push_back(std::string(text, length));
    }
    return out;
  }
};

TEST(MappedLogFile, LinesAreCutAtCrLfAndRecordsBeginWithADigit) {
  // Byte strings that contain a zero are given an explicit length, because a literal taken as a C
  // string would end at the zero. The "zero byte first" literal is split in two because "\01"
  // would be read as a single octal escape.
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> records;
  } cases[] = {
      {"three lines", "1a\r\nxb\r\n2c\r\n", {"1a", "2c"}},
      {"no line end at the end", "1a\r\n2b", {"1a", "2b"}},
      {"LF alone ends nothing", "1a\n2b\n", {"1a\n2b\n"}},
      {"LF alone, no digit", "xa\n2b\n", {}},
      {"CR alone ends nothing", "1a\r2b\r\n3c", {"1a\r2b", "3c"}},
      {"empty lines skipped", "\r\n\r\n7x\r\n\r\n", {"7x"}},
      {"zero byte ends the file", std::string("1\r\n2\r\n3\r\n4\r\n5x\0yz\r\n6\r\n", 20), {"1", "2", "3", "4", "5x"}},
      {"zero byte first",
       std::string("\0"
                   "1\r\n",
                   4),
       {}},
      {"CR LF split by the zero", std::string("1a\r\0\n2b\r\n", 9), {"1a\r"}},
      {"only a line end", "\r\n", {}},
      {"continuation lines", "1 \"a\r\nb\"\r\n2\r\n", {"1 \"a", "2"}},
  };
  for (const Case& c : cases) {
    Mapped mapped(c.bytes);
    ASSERT_EQ(mapped.result, 0u) << c.what;
    EXPECT_EQ(mapped.Records(), c.records) << c.what;
    // The index must stay null when no record was found, even though the file has bytes and was
    // mapped.
    EXPECT_EQ(mapped.cursor->lineIndex == nullptr, c.records.empty()) << c.what;
    // Ending a record in place writes into the view. The view is copy-on-write, so those writes
    // must stay in memory and the file must read back byte for byte.
    EXPECT_EQ(mapped.dir.Read("ALM1-20180405.log"), c.bytes) << c.what << ": the file must not change";
  }
}

TEST(MappedLogFile, NameOfTheFileGoesToCurFile) {
  Mapped mapped("1\r\n");
  EXPECT_EQ(N(mapped.cursor->curFile, 32), "ALM1-20180405.log");
  // The name has 17 characters, at indexes 0 to 16. The rest of the 32-character field must be
  // zero, not just the one terminator after the name.
  for (int i = 17; i < 32; ++i) EXPECT_EQ(mapped.cursor->curFile[i], 0) << i;
}

TEST(MappedLogFile, EmptyFileHasNoViewAndKeepsCurFile) {
  TempDir dir;
  dir.Write("ALM1-20180405.log", "");
  Cursor cursor;
  trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
  // A marker standing for the name of a file read earlier, to show whether mapping an empty file
  // overwrites it.
  trq::CopyTerminated(cursor->curFile, W("earlier").c_str(), 32);
  // Systems refuse to map a file of length zero, so the reader treats an empty file as a success
  // without a view. A walk over several files can then pass it as it passes a file without
  // records.
  EXPECT_EQ(trq::reader::MapLogFile(cursor.get(), (dir.dir() + W("ALM1-20180405.log")).c_str()), 0u);
  EXPECT_EQ(cursor->view, nullptr);
  EXPECT_EQ(cursor->lineCount, 0);
  EXPECT_EQ(N(cursor->curFile, 32), "earlier");
}

// A view without a spare byte after the file, as Windows gives for a file
// that fills its last page.
trq::os::View ViewWithoutSpare(trq::os::ReadMapping* mapping) {
  // Calls the real function through real_file_pieces, because the replaceable entry points at this
  // very function while the test runs and would recurse.
  trq::os::View view = trq::os::real_file_pieces().map_copy_on_write_view(mapping);
  // With the capacity equal to the size, the reader is told that not one byte after the file may
  // be touched. It then has to end the last record in some other way than by writing behind it.
  view.capacity = view.size;
  return view;
}

TEST(MappedLogFile, LastLineFillingTheLastPageIsTerminatedWithoutReadingPastTheView) {
  for (bool spare : {true, false}) {
    ScopedFilePiece<trq::os::View (*)(trq::os::ReadMapping*)> piece(
        &trq::os::FilePieces::map_copy_on_write_view,
        spare ? trq::os::real_file_pieces().map_copy_on_write_view : &ViewWithoutSpare);
    // Multiples of 4096, so the file ends exactly on a page boundary and the byte after its last
    // one is on a page that does not belong to it.
    for (size_t size : {size_t{4096}, size_t{8192}, size_t{65536}}) {
      std::string first = "1first\r\n";
      // The first line takes 8 bytes with its CR LF. For size 4096 the last line is therefore "2"
      // and 4087 times 'z', 4088 bytes, which brings the file to exactly 4096 without a line end.
      std::string last = "2" + std::string(size - first.size() - 1, 'z');
      Mapped mapped(first + last);
      ASSERT_EQ(mapped.result, 0u);
      EXPECT_EQ(mapped.Records(), (std::vector<std::string>{"1first", last})) << size << " spare " << spare;
      EXPECT_EQ(mapped.dir.Read("ALM1-20180405.log"), first + last);
    }
    // A last line that is no record needs no terminator of its own.
    Mapped plain("1a\r\n" + std::string(4092, 'x'));
    // The first line's 4 bytes and the 4092 that follow fill one page exactly. The x line does not
    // begin with a digit, so "1a" stays the one record.
    EXPECT_EQ(plain.Records(), std::vector<std::string>{"1a"});
  }
}

// Global because a heap piece is a plain function pointer and carries no state of its own. Tests
// that read it must clear it first, or they see the sizes of an earlier test.
std::vector<size_t> g_resizes;
// Notes the size in bytes and passes the request on to the real heap, so indexing goes on as usual
// while the growth steps are recorded.
void* RecordingResize(void* block, size_t size) {
  g_resizes.push_back(size);
  return trq::os::real_heap_pieces().heap_resize(block, size);
}
// Leaves the old block untouched, as a failed realloc does, so the caller still owns that block
// and has to free it.
void* RefusingResize(void*, size_t) { return nullptr; }

TEST(MappedLogFile, IndexGrowsBy1000Entries) {
  g_resizes.clear();
  trq_test::ScopedPiece piece(trq::os::heap_pieces(), &trq::os::HeapPieces::heap_resize, &RecordingResize);
  Mapped mapped(RecordFile(kApr2, "r", 2500));
  ASSERT_EQ(mapped.result, 0u);
  EXPECT_EQ(mapped.cursor->lineCount, 2500);
  // The first 1000 entries are an allocation and not a resize, so they are missing here. Record
  // 1001 needs room for 2000 and record 2001 room for 3000, which holds the 2500 records.
  EXPECT_EQ(g_resizes, (std::vector<size_t>{2000 * sizeof(char*), 3000 * sizeof(char*)}));
  std::vector<std::string> records = mapped.Records();
  ASSERT_EQ(records.size(), 2500u);
  // The first and the last entry together show that the pointers stored before a resize survived
  // it and that the ones added afterwards went to the right place.
  EXPECT_EQ(records[0], RecordText(kApr2 + 60, "r1"));
  EXPECT_EQ(records[2499], RecordText(kApr2 + 60 * 2500, "r2500"));
}

// A large file grows its index by half again each time (in whole thousands
// of entries), so its indexing costs a few resizes, not one per thousand
// records.
TEST(MappedLogFile, LargeIndexGrowsByHalfAgain) {
  g_resizes.clear();
  trq_test::ScopedPiece piece(trq::os::heap_pieces(), &trq::os::HeapPieces::heap_resize, &RecordingResize);
  Mapped mapped(RecordFile(kApr2, "r", 100000));
  ASSERT_EQ(mapped.result, 0u);
  EXPECT_EQ(mapped.cursor->lineCount, 100000);
  // Each step is half again the size before, rounded down to a whole thousand, but at least 1000
  // more: 1000 goes to 2000, 3000 to 4000 (from 4500), 9000 to 13000 (from 13500). Twelve resizes
  // are enough for 100000 records.
  const std::vector<size_t> entries = {2000, 3000, 4000, 6000, 9000, 13000, 19000, 28000, 42000, 63000, 94000, 141000};
  std::vector<size_t> expected;
  for (size_t e : entries) expected.push_back(e * sizeof(char*));
  EXPECT_EQ(g_resizes, expected);
  std::vector<std::string> records = mapped.Records();
  ASSERT_EQ(records.size(), 100000u);
  EXPECT_EQ(records[99999], RecordText(kApr2 + 60 * 100000, "r100000"));
}

TEST(MappedLogFile, IndexThatCannotGrowFailsWithoutLeaking) {
  TRQCloseLog(nullptr);  // the thread's error record exists before counting
  CountingHeap heap;
  {
    trq_test::ScopedPiece piece(trq::os::heap_pieces(), &trq::os::HeapPieces::heap_resize, &RefusingResize);
    // 1500 records exceed the first 1000 entries, so indexing must ask for a larger block and is
    // refused in the middle of the file.
    Mapped mapped(RecordFile(kApr2, "r", 1500));
    EXPECT_EQ(mapped.result, TRQ_ERR_NO_MEMORY);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_NO_MEMORY, 1318, "MapLogFile")));
    // A failure halfway must undo everything. A cursor left with the first 1000 records would pass
    // for one that holds the complete file.
    EXPECT_EQ(mapped.cursor->view, nullptr);
    EXPECT_EQ(mapped.cursor->lineIndex, nullptr);
    EXPECT_EQ(mapped.cursor->lineCount, 0);
  }
  heap.FailFrom(1);  // not even the first 1000 entries
  Mapped mapped("1\r\n");
  EXPECT_EQ(mapped.result, TRQ_ERR_NO_MEMORY);
  heap.FailFrom(0);
  // `mapped` is still alive at this point, so a count of zero shows that the failed mapping
  // released its own blocks and did not leave them for UnmapLogFile.
  EXPECT_EQ(heap.live_blocks(), 0);
}

// Reports a reason along with the null result, because the caller learns through that pointer why
// no mapping was made.
trq::os::ReadMapping* FailingMapping(trq::os::ReadFile*, trq::os::MappingFailure* failure) {
  *failure = trq::os::MappingFailure::kOther;
  return nullptr;
}
bool FailingSize(trq::os::ReadFile*, uint64_t*) { return false; }
// Failure is shown by an empty View, not by a separate result, so the reader has to test the view
// it gets.
trq::os::View FailingView(trq::os::ReadMapping*) { return trq::os::View(); }

TEST(MappedLogFile, EachFailingStepHasItsLine) {
  {
    Cursor cursor;
    // No directory or file of this name exists, so the very first step, opening the file, fails.
    EXPECT_EQ(trq::reader::MapLogFile(cursor.get(), W("no-such-dir/ALM1-20180405.log").c_str()), TRQ_ERR_LOG_FILE);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1261, "MapLogFile")));
  }
  {
    TempDir dir;
    // A directory in the file's place must fail at the same step as a missing file, and not later
    // when its size or its mapping is asked for.
    dir.MakeDir("ALM1-20180405.log");
    Cursor cursor;
    EXPECT_EQ(trq::reader::MapLogFile(cursor.get(), (dir.dir() + W("ALM1-20180405.log")).c_str()), TRQ_ERR_LOG_FILE);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1261, "MapLogFile")));
  }
  {
    ScopedFilePiece<trq::os::ReadMapping* (*)(trq::os::ReadFile*, trq::os::MappingFailure*)> piece(
        &trq::os::FilePieces::create_read_mapping, &FailingMapping);
    // Must come after the replaced piece, since the mapping happens in this constructor. The
    // surrounding block ends the replacement before the next step is tried.
    Mapped mapped("1\r\n");
    EXPECT_EQ(mapped.result, TRQ_ERR_LOG_FILE);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1275, "MapLogFile")));
    EXPECT_EQ(mapped.cursor->view, nullptr);
  }
  {
    ScopedFilePiece<bool (*)(trq::os::ReadFile*, uint64_t*)> piece(&trq::os::FilePieces::read_file_size, &FailingSize);
    Mapped mapped("1\r\n");
    EXPECT_EQ(mapped.result, TRQ_ERR_LOG_FILE);
    // A failing size query is recorded under its own operation name, GetFileSize, where the other
    // mapping steps use MapLogFile.
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1282, "GetFileSize")));
    EXPECT_EQ(mapped.cursor->view, nullptr);
  }
  {
    ScopedFilePiece<trq::os::View (*)(trq::os::ReadMapping*)> piece(&trq::os::FilePieces::map_copy_on_write_view,
                                                                    &FailingView);
    Mapped mapped("1\r\n");
    EXPECT_EQ(mapped.result, TRQ_ERR_LOG_FILE);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1291, "MapLogFile")));
    EXPECT_EQ(mapped.cursor->view, nullptr);
    EXPECT_EQ(mapped.cursor->lineCount, 0);
  }
}

// In a 32-bit process a file of more than the address space cannot be
// viewed whole: the mapping fails with the view's error, and the process
// goes on (a view of the mapping's size cut to 32 bits would show part of
// the file as if it were all of it). Sparse files, so that the test writes
// only a few records.
TEST(MappedLogFile, FileTooLargeForTheAddressSpaceFailsWithTheViewError) {
  if (sizeof(void*) > 4) GTEST_SKIP() << "the address space holds any file here";
  const uint64_t kGiB = 1024ull * 1024 * 1024;
  // Cut to 32 bits, 4 GiB becomes 0, 4 GiB + 4096 becomes 4096 and 5 GiB becomes 1 GiB, so a cut
  // size could look like a small valid file. 3 GiB survives the cut but asks for more contiguous
  // address space than the process can give.
  for (uint64_t size : {3 * kGiB, 4 * kGiB, 4 * kGiB + 4096, 5 * kGiB}) {
    SCOPED_TRACE(size);
    TempDir dir;
    dir.Write("ALM1-20180405.log", Lines({RecordText(kApr2, "first")}));
    // Extends the file with zeros behind its one record. A view cut to 4096 bytes would show that
    // record and then a zero byte, and so look like a complete small log.
    std::filesystem::resize_file(dir.path() / "ALM1-20180405.log", size);
    Cursor cursor;
    trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
    EXPECT_EQ(trq::reader::MapLogFile(cursor.get(), (dir.dir() + W("ALM1-20180405.log")).c_str()), TRQ_ERR_LOG_FILE);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 1291, "MapLogFile")));
    EXPECT_EQ(cursor->view, nullptr);
    EXPECT_EQ(cursor->lineCount, 0);
    // Through the cursor: the open reports the first file's mapping error.
    Cursor opened;
    EXPECT_EQ(TRQOpenLogDirect2(nullptr, W("ALM").c_str(), dir.dir().c_str(), opened.get()), TRQ_ERR_LOG_FILE);
    EXPECT_EQ(opened->view, nullptr);
  }
}

// A cursor moving between files reads each one over the pages of the view
// it left: a shorter file after a longer one, a longer one after a shorter
// one. Each file's records are its own, and nothing of the file before
// shows after the new file's end.
TEST(MappedLogFile, ViewReadOverTheLastOneHoldsOnlyTheNewFile) {
  TempDir dir;
  // With its number, space and CR LF, a line made of these takes 1904 bytes. The first file's
  // three lines are 5712 bytes, and the file after it has just 36.
  const std::string x(1900, 'x'), y(1900, 'y');
  dir.Write("V1-20180402.log", Lines({"1 " + x, "2 " + x, "3 " + x}));  // two pages
  // Ends without CR LF, so nothing in the file itself marks the end of record 5. If bytes of the
  // longer file remained behind it, they would become part of this record.
  const std::string short_file = "4 short\r\n5 last line without its end";
  dir.Write("V1-20180403.log", short_file);
  dir.Write("V1-20180404.log", Lines({"6 " + y, "7 " + y, "8 " + y, "9 " + y, "0"}));  // three pages
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("V").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  std::vector<std::string> seen;
  // The open already places the cursor on the first record, so each round reads before it moves.
  // The loop ends when the move past the last record fails.
  do {
    seen.push_back(Current(cursor.get()));
  } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor.get()) == 0);
  const std::vector<std::string> expected = {"1 " + x, "2 " + x, "3 " + x, "4 short", "5 last line without its end",
                                             "6 " + y, "7 " + y, "8 " + y, "9 " + y,  "0"};
  // Compared as a whole inside EXPECT_TRUE, so a mismatch prints a count and not a page of
  // 1900-character records.
  EXPECT_TRUE(seen == expected) << seen.size() << " records";
  // Back onto the short file, over the larger view.
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -6, cursor.get()), 0u);
  // The failed move had left the cursor one past the last record. Of the six steps back, five lead
  // through "0", 9, 8, 7 and 6 of the third file, and the sixth reaches the last record of the
  // short one.
  EXPECT_EQ(Current(cursor.get()), "5 last line without its end");
  // The bytes after the file's end read as zero, as in a new view.
  for (size_t i = short_file.size(); i < short_file.size() + 64; ++i) EXPECT_EQ(cursor->view[i], 0) << i;
}

TEST(MappedLogFile, FileOpenForAppendingCanBeMapped) {
  TempDir dir;
  std::string name = "ALM1-20180405.log";
  // Stays open for writing while the reader maps the file, as happens with a log that is still
  // being written. The reader therefore has to open the file in a way that tolerates a writer.
  std::ofstream writer(dir.path() / name, std::ios::binary);
  writer << "1a\r\n2b\r\n" << std::flush;
  Cursor cursor;
  trq::CopyTerminated(cursor->logDir, dir.dir().c_str(), 260);
  ASSERT_EQ(trq::reader::MapLogFile(cursor.get(), (dir.dir() + W(name)).c_str()), 0u);
  EXPECT_EQ(cursor->lineCount, 2);
  writer << "3c\r\n" << std::flush;  // the service goes on appending
  // The index is built when the file is mapped and does not follow the file, so record 3 stays
  // unseen until the file is mapped again.
  EXPECT_EQ(cursor->lineCount, 2);
  trq::reader::UnmapLogFile(cursor.get());
  writer.close();
  // The third record follows the first two directly: neither the mapping nor the record ends
  // written into the view disturbed the appended file.
  EXPECT_EQ(dir.Read(name), "1a\r\n2b\r\n3c\r\n");
}

TEST(MappedLogFile, GetLineTestsThePosition) {
  Mapped mapped("1a\r\n2b\r\n");
  // Text and length start with values other than null and 0, so the checks below can tell whether
  // a failing call really cleared them.
  const char* text = "x";
  size_t length = 9;
  struct Case {
    int curLine;
    Failure failure;
  } cases[] = {
      {0, InReader(TRQ_ERR_BEGIN_OF_LOG, 1414, "TRQGetLog")},
      {-3, InReader(TRQ_ERR_BEGIN_OF_LOG, 1414, "TRQGetLog")},
      {3, InReader(TRQ_ERR_END_OF_LOG, 1420, "TRQGetLog")},
  };
  for (const Case& c : cases) {
    mapped.cursor->curLine = c.curLine;
    // The requested record 1 exists throughout, so the failure comes from curLine alone. With two
    // records, curLine 3 is past the end, and 0 or less is before the beginning.
    EXPECT_EQ(trq::reader::GetLine(mapped.cursor.get(), 1, &text, &length), c.failure.code);
    EXPECT_TRUE(LastFailureIs(c.failure));
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 0u);
  }
  mapped.cursor->curLine = 1;
  // Here curLine is valid and the requested number is not, which is a different failure from
  // standing at an end of the log. The length pointer may be null.
  EXPECT_EQ(trq::reader::GetLine(mapped.cursor.get(), 3, &text, nullptr), TRQ_ERR_NOT_FOUND);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_NOT_FOUND, 1427, "GetLine")));

  Cursor empty;
  // Claims one record although the zeroed cursor has no index. GetLine must notice the null index
  // and not trust lineCount.
  empty->curLine = 1;
  empty->lineCount = 1;
  EXPECT_EQ(trq::reader::GetLine(empty.get(), 1, &text, &length), TRQ_ERR_NOT_FOUND);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_NOT_FOUND, 1427, "GetLine")));
}

// ---- The cursor --------------------------------------------------------------------

// A log "L" of files with and without records, a subdirectory that matches
// and a name that is not taken.
class LogCursor : public ::testing::Test {
 protected:
  // All numbered files have generation 1, so they are walked by date: empty, a1 to a10, no record,
  // b1 to b5, no record. L-notes.log has generation 0 and comes last, also without a record. Walks
  // must pass the files without records in both directions, at the ends as well as in the middle.
  void SetUp() override {
    dir_.Write("L1-20180401.log", "");
    dir_.Write("L1-20180402.log", RecordFile(kApr2, "a", 10));
    dir_.Write("L1-20180403.log", "header\r\n\r\n");
    dir_.Write("L1-20180404.log", RecordFile(kApr4, "b", 5));
    dir_.Write("L1-20180405.log", "x\r\n");
    dir_.Write("L-notes.log", "notes\r\n");
    dir_.MakeDir("L9-20180406.log");
  }
  unsigned int Open() {
    return TRQOpenLogDirect2(W("PROD").c_str(), W("L").c_str(), dir_.dir().c_str(), cursor_.get());
  }

  // Declared before the cursor so that the cursor is closed, and its view released, before the
  // directory is removed.
  TempDir dir_;
  Cursor cursor_;
};

enum Action { kOpen, kFirst, kLast, kBefore, kAfter, kMove };

struct Step {
  Action action;
  long argument;      // the time or the count
  unsigned int code;  // of the action
  unsigned int line;  // of the failure recorded, 0: not checked
  const char* tag;    // the record then under the cursor; "" for none
};

unsigned int Perform(const Step& step, TRQLogPointer* cursor, const Text& dir) {
  switch (step.action) {
    case kOpen: return TRQOpenLogDirect2(W("PROD").c_str(), W("L").c_str(), dir.c_str(), cursor);
    // The count of 777, and -777 for the last record, must be ignored: seeks to the first and last
    // record land there whatever offset is passed.
    case kFirst: return TRQSeekLog(TRQ_SEEK_FIRST, 0, 777, cursor);
    case kLast: return TRQSeekLog(TRQ_SEEK_LAST, 0, -777, cursor);
    case kBefore: return TRQSeekLog(TRQ_SEEK_TIME_BEFORE, step.argument, 0, cursor);
    case kAfter: return TRQSeekLog(TRQ_SEEK_TIME_AFTER, step.argument, 0, cursor);
    case kMove: return TRQSeekLog(TRQ_SEEK_RELATIVE, 0, step.argument, cursor);
  }
  return 0;
}

// The steps share one cursor, so each begins where the one before left it, including the places
// before the first and after the last record. Inserting or removing a step changes what the later
// ones should find.
void RunSteps(const std::vector<Step>& steps, TRQLogPointer* cursor, const Text& dir) {
  int i = 0;
  for (const Step& step : steps) {
    ++i;
    EXPECT_EQ(Perform(step, cursor, dir), step.code) << "step " << i;
    if (step.line != 0) {
      // Has to be read before Tag. At an end of the log Tag calls TRQGetLog, which fails too and
      // records its own failure over the one from the step.
      const _TRQErrorInfo* record = trq::ThreadRecord();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->line, step.line) << "step " << i;
    }
    EXPECT_EQ(Tag(cursor), step.tag) << "step " << i;
  }
}

TEST_F(LogCursor, MovesWalkRecordsAcrossFiles) {
  // A move counts records, not files: 12 from a1 uses 9 to reach a10 and 3 more to reach b3. A
  // move past an end stops one place beyond it, however far it was meant to go, and repeating it
  // changes nothing. So after the failed move of 100, -2 gives b4, and after the failed -100, 2
  // gives a2.
  RunSteps(
      {
          {kOpen, 0, 0, 0, "a1"},  // past the empty first file
          {kMove, 9, 0, 0, "a10"},
          {kMove, -9, 0, 0, "a1"},
          {kMove, 12, 0, 0, "b3"},  // past the file without records
          {kMove, -3, 0, 0, "a10"},
          {kMove, 1, 0, 0, "b1"},
          {kMove, -1, 0, 0, "a10"},
          {kMove, 0, 0, 0, "a10"},
          {kLast, 0, 0, 0, "b5"},  // before the files without records at the end
          {kMove, 1, TRQ_ERR_END_OF_LOG, 712, ""},
          {kMove, 1, TRQ_ERR_END_OF_LOG, 712, ""},
          {kMove, -1, 0, 0, "b5"},
          {kFirst, 0, 0, 0, "a1"},
          {kMove, -1, TRQ_ERR_BEGIN_OF_LOG, 735, ""},
          {kMove, 1, 0, 0, "a1"},
          {kMove, 100, TRQ_ERR_END_OF_LOG, 712, ""},
          {kMove, -2, 0, 0, "b4"},
          {kMove, -100, TRQ_ERR_BEGIN_OF_LOG, 735, ""},
          {kMove, 2, 0, 0, "a2"},
      },
      cursor_.get(), dir_.dir());
}

TEST_F(LogCursor, GetLogAtTheEndsFailsWithThePosition) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, cursor_.get()), 0u);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor_.get()), TRQ_ERR_END_OF_LOG);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_END_OF_LOG, 712, "SeekLogCurrent")));
  Char text[64];
  unsigned int length = 64;
  // Set to a character first, so that the check for an empty text shows that TRQGetLog wrote the
  // terminator on failure.
  text[0] = 'x';
  EXPECT_EQ(TRQGetLog(cursor_.get(), text, &length), TRQ_ERR_END_OF_LOG);
  // TRQGetLog records a failure of its own for the position, replacing the one the seek left.
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_END_OF_LOG, 1420, "TRQGetLog")));
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(length, 0u);
}

TEST_F(LogCursor, TimeSeeksFindTheRecordAtOrAroundTheTime) {
  // Record i lies 60 * i seconds after its base, so 300 seconds is record 5. Adding 30 gives a
  // time halfway between records 5 and 6, where the two seeks must differ.
  const long a5 = kApr2 + 300, b5 = kApr4 + 300;
  // Time seeks do not depend on where the cursor stands. One that finds nothing leaves it just
  // outside the log, before a1 or after b5, from where a move of one step returns to the nearest
  // record.
  RunSteps(
      {
          {kOpen, 0, 0, 0, "a1"},
          {kBefore, a5, 0, 0, "a5"},  // equal: found by both
          {kAfter, a5, 0, 0, "a5"},
          {kBefore, a5 + 30, 0, 0, "a5"},
          {kAfter, a5 + 30, 0, 0, "a6"},
          {kBefore, kApr2 + 86400, 0, 0, "a10"},  // between files
          {kAfter, kApr2 + 86400, 0, 0, "b1"},
          {kBefore, b5 + 86400 * 30, 0, 0, "b5"},
          {kAfter, kApr2 - 86400 * 30, 0, 0, "a1"},
          {kBefore, kApr2, TRQ_ERR_BEGIN_OF_LOG, 735, ""},  // before every record
          {kMove, 1, 0, 0, "a1"},
          {kAfter, b5 + 1, TRQ_ERR_END_OF_LOG, 712, ""},  // after every record
          {kMove, -1, 0, 0, "b5"},
      },
      cursor_.get(), dir_.dir());
}

TEST(LogCursorTime, SameTimesAndUnparseableStamps) {
  TempDir dir;
  const long t = kApr2 + 3600;
  // y1 and y2 share the time t. The seek at or before t must choose the later of them and the seek
  // at or after t the earlier, so a search by halves may not stop at whichever equal record it
  // meets first.
  dir.Write("S1-20180402.log",
            Lines({RecordText(t - 60, "x"), RecordText(t, "y1"), RecordText(t, "y2"), RecordText(t + 60, "z")}));
  dir.Write("S1-20180403.log", Lines({RecordText(t + 86400, "w"), "9999-no-stamp,EVENT,bad", "12345 no comma"}));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("S").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t, 0, cursor.get()), 0u);
  EXPECT_EQ(Tag(cursor.get()), "y2");
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, t, 0, cursor.get()), 0u);
  EXPECT_EQ(Tag(cursor.get()), "y1");
  // A record whose stamp does not parse counts as time -1: the backward
  // seek stops at it (the record without a comma, the last one, first).
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t + 2 * 86400, 0, cursor.get()), 0u);
  EXPECT_EQ(Current(cursor.get()), "12345 no comma");
  // Moves to the other record whose stamp does not parse and repeats the seek. It must find the
  // last record again, as the search begins at the end of the log and not at the cursor.
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, cursor.get()), 0u);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t + 2 * 86400, 0, cursor.get()), 0u);
  EXPECT_EQ(Current(cursor.get()), "12345 no comma");
  // The forward seek passes over both.
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, t + 86400 + 1, 0, cursor.get()), TRQ_ERR_END_OF_LOG);
}

TEST(LogCursorTime, UnparseableStampLeavesTheParseFailureBehind) {
  TempDir dir;
  // The second stamp has hyphens where the parser wants slashes. It therefore counts as time -1,
  // which is at or before any time sought here, although its text reads like a reasonable time.
  dir.Write("S1-20180402.log", Lines({RecordText(kApr2 + 60, "x"), "2018-04-02 00:05:00,EVENT,bad"}));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("S").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, kApr2 + 3600, 0, cursor.get()), 0u);
  EXPECT_EQ(Current(cursor.get()), "2018-04-02 00:05:00,EVENT,bad");
  // Neither the successful seek nor the successful read clears the record, so its content means
  // something only after a call that returned an error.
  EXPECT_TRUE(LastFailureIs(Failure{TRQ_ERR_NOT_FOUND, 665, "TRQTimeParseString", "LogInit"}));
}

// The time seeks search a file's records by halves where the stamps prove
// them in order, and go record by record otherwise. Either way each lands
// where the record-by-record rule lands: at or before t, the last record
// from the file's end whose time is at or before t; at or after t, the
// first whose time is at or after t; a stamp that does not parse is time
// -1. Each fixture is one file of 2018-04-02, sought at every 10 minutes
// from 3 hours before that day to 3 hours after its latest record; the
// expected record comes from that rule.
struct SeekFixture {
  const char* what;
  std::vector<std::string> stamps;  // each record: stamp + ",EVENT,r<i>"
};

// Uses the library's own parser, so the expected times follow the same treatment of zones,
// fractions and days past the month's end. What is being tested is the search and not the parsing.
long RuleTime(const std::string& stamp) {
  long value = -1;
  if (TRQTimeParseString(W(stamp).c_str(), &value) != 0) return -1;
  return value;
}

TEST(LogCursorTime, SeeksLandWhereTheRecordByRecordRuleLands) {
  // Apart from the first, these fixtures break or endanger the assumption that text order is time
  // order. For example, 02:30 +02:00 is 00:30 UTC and 02:10 +01:00 is 01:10 UTC, so the later
  // record has the earlier local time. Likewise 31 April at 12:00 is 1 May at 12:00, later than
  // the 06:00 of 1 May that follows it.
  const std::vector<SeekFixture> fixtures = {
      {"in order, equal times, both forms, one zone (searched by halves)",
       {"2018/04/02 01:00:00 +02:00", "2018/04/02 02:00:00.500 +02:00", "2018/04/02 02:00:00 +02:00",
        "2018/04/02 02:00:00.100 +02:00", "2018/04/02 05:30:00 +02:00", "2018/04/02 09:00:00 +02:00",
        "2018/04/02 09:00:01 +02:00", "2018/04/02 23:59:59 +02:00"}},
      {"a clock stepped back",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 05:00:00 +00:00", "2018/04/02 03:00:00 +00:00",
        "2018/04/02 04:00:00 +00:00", "2018/04/02 08:00:00 +00:00"}},
      {"a stamp that does not parse among ordered ones",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 02:00:00 +00:00", "2018-04-02 03:00:00 +00:00",
        "2018/04/02 04:00:00 +00:00", "2018/04/02 05:00:00 +00:00"}},
      {"the zone changes: later values with earlier local times",
       {"2018/04/02 01:00:00 +02:00", "2018/04/02 02:30:00 +02:00", "2018/04/02 02:10:00 +01:00",
        "2018/04/02 02:40:00 +01:00", "2018/04/02 06:00:00 +01:00"}},
      {"zones that differ while the local times rise",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 03:00:00 +00:00", "2018/04/02 03:30:00 +02:00",
        "2018/04/02 04:00:00 +00:00"}},
      {"days past the month's end: text order is not time order",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 12:00:00 +00:00", "2018/04/31 12:00:00 +00:00",
        "2018/05/01 06:00:00 +00:00"}},
      {"hours past the day's end",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 25:00:00 +00:00", "2018/04/03 00:30:00 +00:00"}},
      {"stamps without a zone (local time)",
       {"2018/04/02 01:00:00", "2018/04/02 02:00:00", "2018/04/02 04:00:00", "2018/04/02 03:00:00"}},
      {"text between the zone and the comma",
       {"2018/04/02 01:00:00 +00:00", "2018/04/02 03:00:00 +00:00 x", "2018/04/02 02:00:00 +00:00"}},
  };
  // A file is chosen for at-or-after only while t is within 48 hours of its
  // file time (its date's midnight less 12 hours); later, no record is.
  const long last_chosen_after = kApr2 - 12 * 3600 + 48 * 3600;
  for (const SeekFixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.what);
    std::vector<std::string> records;
    std::vector<long> times;
    for (size_t i = 0; i < fixture.stamps.size(); ++i) {
      // The number in the tag keeps records apart when their times are equal, so landing on the
      // wrong one of two is noticed.
      records.push_back(fixture.stamps[i] + ",EVENT,r" + std::to_string(i + 1));
      times.push_back(RuleTime(fixture.stamps[i]));
    }
    long from = kApr2, to = kApr2;
    for (long v : times) {
      if (v != -1) to = std::max(to, v);
    }
    from -= 3 * 3600;
    to += 3 * 3600;
    TempDir dir;
    dir.Write("S1-20180402.log", Lines(records));
    Cursor cursor;
    ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("S").c_str(), dir.dir().c_str(), cursor.get()), 0u);
    // The cursor is not reset between times, so each seek starts from where the last one ended,
    // outside the log included.
    for (long t = from; t <= to; t += 600) {
      std::string before, after;
      // Goes backwards and stops at the first match. With an unsigned index, i-- > 0 tests before
      // it decrements, so index 0 is visited and the loop ends without wrapping round.
      for (size_t i = records.size(); i-- > 0 && before.empty();) {
        // A time of -1 is at or before every t tried, so the backward rule stops at a record that
        // does not parse. The forward rule below passes it, as -1 is never at or after t.
        if (times[i] <= t) before = records[i];
      }
      // The limit is noon of 3 April, 36 hours after kApr2. In the fixture that reaches into May,
      // later times must find nothing although records with later stamps exist, since the file is
      // no longer chosen.
      for (size_t i = 0; i < records.size() && after.empty() && t <= last_chosen_after; ++i) {
        if (times[i] >= t) after = records[i];
      }
      EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t, 0, cursor.get()), before.empty() ? TRQ_ERR_BEGIN_OF_LOG : 0u)
          << "t " << t;
      EXPECT_EQ(Current(cursor.get()), before) << "at or before " << t;
      EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, t, 0, cursor.get()), after.empty() ? TRQ_ERR_END_OF_LOG : 0u)
          << "t " << t;
      EXPECT_EQ(Current(cursor.get()), after) << "at or after " << t;
    }
  }
}

// A seek that goes on into the next or the previous file searches each file
// it maps; a log of ordered files, sought at every minute across them.
TEST(LogCursorTime, SeeksAcrossOrderedFilesFindTheNeighbouringRecords) {
  TempDir dir;
  std::vector<long> times;
  for (int day = 0; day < 3; ++day) {
    std::vector<std::string> lines;
    const long base = kApr2 + day * 86400;
    for (int i = 0; i < 50; ++i) {
      // Records are 97 seconds apart and the seeks 61, so every gap between neighbours is tried at
      // least once and at changing offsets. Exact hits occur as well: the seek numbered 29 from 0
      // lies 29 * 61 - 120 = 1649 = 17 * 97 seconds after the first record.
      const long t = base + 3600 + i * 97;
      times.push_back(t);
      // The tag is the record's own time, so the expected tag can be made from the expected time
      // without a lookup.
      lines.push_back(RecordText(t, std::to_string(t)));
    }
    char name[32];
    snprintf(name, sizeof name, "S1-201804%02d.log", 2 + day);
    dir.Write(name, Lines(lines));
  }
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("S").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  for (long t = times.front() - 120; t <= times.back() + 120; t += 61) {
    // -1 means that there is no such record. Real times here are far above 0, so the two cannot be
    // confused.
    long before = -1, after = -1;
    for (long v : times) {
      if (v <= t) before = v;
      // The test for after < 0 keeps the first match, while the line above overwrites its value
      // and so keeps the last. That works because times rise through the list.
      if (v >= t && after < 0) after = v;
    }
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t, 0, cursor.get()), before < 0 ? TRQ_ERR_BEGIN_OF_LOG : 0u) << t;
    ASSERT_EQ(Tag(cursor.get()), before < 0 ? "" : std::to_string(before)) << t;
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, t, 0, cursor.get()), after < 0 ? TRQ_ERR_END_OF_LOG : 0u) << t;
    ASSERT_EQ(Tag(cursor.get()), after < 0 ? "" : std::to_string(after)) << t;
  }
}

TEST_F(LogCursor, SeekArgumentsAndClosedCursors) {
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_INVALID_ARG, 423, "TRQSeekLog")));
  // The cursor is zeroed and not yet opened, which is a different failure from a null cursor.
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, cursor_.get()), TRQ_ERR_LOG_FILE);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 430, "TRQSeekLog")));
  Char text[8];
  unsigned int length = 8;
  EXPECT_EQ(TRQGetLog(cursor_.get(), text, &length), TRQ_ERR_LOG_FILE);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 320, "TRQGetLogInternal")));
  // Passes null for one argument at a time. The cursor is still closed, so the invalid-argument
  // result also shows that the pointers are tested before the open state.
  for (int which = 0; which < 3; ++which) {
    EXPECT_EQ(
        TRQGetLog(which == 0 ? nullptr : cursor_.get(), which == 1 ? nullptr : text, which == 2 ? nullptr : &length),
        TRQ_ERR_INVALID_ARG);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_INVALID_ARG, 313, "TRQGetLogInternal")));
  }
  EXPECT_EQ(TRQCloseLog(nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_INVALID_ARG, 192, "TRQCloseLog")));

  ASSERT_EQ(Open(), 0u);
  for (unsigned int mode : {0u, 6u, 1000u}) {
    EXPECT_EQ(TRQSeekLog(mode, 0, 1, cursor_.get()), TRQ_ERR_INVALID_ARG);
    EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_INVALID_ARG, 468, "TRQSeekLog")));
  }
  // A refused mode must not move the cursor, which is still on the record the open placed it on.
  EXPECT_EQ(Tag(cursor_.get()), "a1");
  EXPECT_EQ(TRQCloseLog(cursor_.get()), 0u);
  EXPECT_EQ(cursor_->isOpen, 0);
  EXPECT_EQ(cursor_->fileList, nullptr);
  EXPECT_EQ(cursor_->view, nullptr);
  // The first close set isOpen to 0, so a second one is reported as an error and releases nothing
  // again.
  EXPECT_EQ(TRQCloseLog(cursor_.get()), TRQ_ERR_LOG_FILE);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_LOG_FILE, 199, "TRQCloseLog")));
}

TEST(LogCursorOpen, ArgumentsAreTestedBeforeTheCursorIsTouched) {
  TempDir dir;
  std::string dir259 = std::string(259, 'd');
  std::string dir258 = std::string(258, 'd');
  // Product and name together may have up to 63 characters: 39 + 24 passes, 40 + 24 does not. The
  // name alone may have 31. The directory, with the separator added if it lacks one, may have 259,
  // leaving one place of 260 for the terminator: 258 without a separator passes and 259 does not.
  // Null pointers and bad lengths are recorded at different places.
  struct Case {
    const char* what;
    Text product;
    bool nullName;
    Text name;
    bool nullDir;
    Text directory;
    unsigned int code;
    unsigned int line;
  } cases[] = {
      {"product 40 + name 24", W(std::string(40, 'p')), false, W(std::string(24, 'n')), false, dir.dir(),
       TRQ_ERR_INVALID_ARG, 135},
      {"product 39 + name 24", W(std::string(39, 'p')), false, W(std::string(24, 'n')), false, dir.dir(),
       TRQ_ERR_NOT_FOUND, 1181},
      {"name of 32", W("P"), false, W(std::string(32, 'n')), false, dir.dir(), TRQ_ERR_INVALID_ARG, 135},
      {"name of 31", W("P"), false, W(std::string(31, 'n')), false, dir.dir(), TRQ_ERR_NOT_FOUND, 1181},
      {"empty name", W("P"), false, W(""), false, dir.dir(), TRQ_ERR_INVALID_ARG, 135},
      {"null name", W("P"), true, W(""), false, dir.dir(), TRQ_ERR_INVALID_ARG, 128},
      {"null directory", W("P"), false, W("L"), true, W(""), TRQ_ERR_INVALID_ARG, 128},
      {"empty directory", W("P"), false, W("L"), false, W(""), TRQ_ERR_INVALID_ARG, 135},
      {"directory of 259", W("P"), false, W("L"), false, W(dir259), TRQ_ERR_INVALID_ARG, 135},
      {"directory of 259 with separator", W("P"), false, W("L"), false, W(dir258 + "\\"), TRQ_ERR_NOT_FOUND, 1181},
      {"directory of 258", W("P"), false, W("L"), false, W(dir258), TRQ_ERR_NOT_FOUND, 1181},
  };
  for (const Case& c : cases) {
    TRQLogPointer cursor;
    // A pattern that no successful open would leave, so any field written before the arguments
    // were accepted can be seen.
    memset(&cursor, 0x5A, sizeof cursor);
    cursor.isOpen = 0;
    unsigned int result = TRQOpenLogDirect2(c.product.c_str(), c.nullName ? nullptr : c.name.c_str(),
                                            c.nullDir ? nullptr : c.directory.c_str(), &cursor);
    EXPECT_EQ(result, c.code) << c.what;
    const _TRQErrorInfo* record = trq::ThreadRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->line, c.line) << c.what;
    if (c.code == TRQ_ERR_INVALID_ARG) {
      EXPECT_EQ(cursor.isOpen, 0) << c.what;
      // Still the fill pattern, so the refused open did not even clear the cursor.
      EXPECT_EQ(cursor.curLine, 0x5A5A5A5A) << c.what;
    } else {
      // Arguments that pass but lead to no file leave the cursor open, so the caller has to close
      // it although the open returned an error.
      EXPECT_EQ(cursor.isOpen, 1) << c.what;
      EXPECT_EQ(TRQCloseLog(&cursor), 0u) << c.what;
    }
  }
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, W("L").c_str(), dir.dir().c_str(), nullptr), TRQ_ERR_INVALID_ARG);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_INVALID_ARG, 128, "TRQOpenLogDirect2")));
}

TEST(LogCursorOpen, DirectoryWithoutSeparatorGetsOne) {
  TempDir dir;
  dir.Write("L1-20180402.log", RecordFile(kApr2, "a", 2));
  Cursor cursor;
  // Passes the path without its trailing separator. The reader joins directory and file name
  // directly, so it would find nothing unless the open added one.
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("L").c_str(), PathText(dir.path()).c_str(), cursor.get()), 0u);
  Text logDir = cursor->logDir;
  EXPECT_TRUE(logDir.back() == '\\' || logDir.back() == '/');
  EXPECT_EQ(Tag(cursor.get()), "a1");
  EXPECT_EQ(N(cursor->curFile, 32), "L1-20180402.log");
}

TEST(LogCursorOpen, LogWithoutFilesOrRecords) {
  TempDir dir;
  Cursor cursor;
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, W("L").c_str(), dir.dir().c_str(), cursor.get()), TRQ_ERR_NOT_FOUND);
  EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_NOT_FOUND, 1181, "SearchFirstFile")));
  EXPECT_EQ(cursor->isOpen, 1);
  // -1 marks that no file is current. 0 would not do, as it is the generation of a name without a
  // number.
  EXPECT_EQ(cursor->fileGen, -1);
  EXPECT_EQ(cursor->view, nullptr);
  unsigned int code = 0;
  Current(cursor.get(), &code);
  EXPECT_EQ(code, TRQ_ERR_BEGIN_OF_LOG);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, cursor.get()), TRQ_ERR_NOT_FOUND);
  EXPECT_EQ(TRQCloseLog(cursor.get()), 0u);

  dir.Write("L1-20180402.log", "no records\r\n");
  // The same cursor is opened again after its close. This time a file is listed and mapped, but it
  // has no record to stand on.
  EXPECT_EQ(TRQOpenLogDirect2(nullptr, W("L").c_str(), dir.dir().c_str(), cursor.get()), TRQ_ERR_NOT_FOUND);
  Current(cursor.get(), &code);
  // The open searched forwards and ran off the end, so the position is after the log. The seek to
  // the last record searches backwards and runs off the front, which is why the next read reports
  // the beginning.
  EXPECT_EQ(code, TRQ_ERR_END_OF_LOG);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, cursor.get()), TRQ_ERR_NOT_FOUND);
  Current(cursor.get(), &code);
  EXPECT_EQ(code, TRQ_ERR_BEGIN_OF_LOG);
}

TEST_F(LogCursor, OpenOnAnOpenCursorReleasesWhatItHeld) {
  TRQCloseLog(nullptr);  // the thread's error record exists before counting
  CountingHeap heap;
  ASSERT_EQ(Open(), 0u);
  // Leads to another file, so the second open finds a cursor that holds a file list, a view and an
  // index from actual use.
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, cursor_.get()), 0u);
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(Tag(cursor_.get()), "a1");
  EXPECT_EQ(TRQCloseLog(cursor_.get()), 0u);
  EXPECT_EQ(heap.live_blocks(), 0);

  // Whatever an uninitialised cursor holds is not followed.
  TRQLogPointer garbage;
  memset(&garbage, 0xA5, sizeof garbage);
  // Claims to be open while its pointers are garbage. The open must tell this from a cursor it
  // filled itself, or it would release addresses that were never allocated.
  garbage.isOpen = 1;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("L").c_str(), dir_.dir().c_str(), &garbage), 0u);
  EXPECT_EQ(Tag(&garbage), "a1");
  EXPECT_EQ(TRQCloseLog(&garbage), 0u);
  EXPECT_EQ(heap.live_blocks(), 0);
}

TEST_F(LogCursor, CopyOfAClosedCursorIsNotReleasedTwice) {
  ASSERT_EQ(Open(), 0u);
  // A plain copy shares the original's pointers and also says it is open. Closing the original
  // cannot change the copy, so the second close has to find out that its resources are gone and
  // still return 0.
  TRQLogPointer copy = cursor_.c;
  EXPECT_EQ(TRQCloseLog(cursor_.get()), 0u);
  EXPECT_EQ(TRQCloseLog(&copy), 0u);
}

TEST(LogCursorFiles, FilesWithTheSameTimeAndGenerationAreEachReadOnce) {
  TempDir dir;
  // D1 and D01 both parse to generation 1 with the same date, and the four D- names all parse to 0
  // and 0. Stepping by time and generation alone would return to one of them or skip the others,
  // so the walk has to tell equal entries apart.
  dir.Write("D1-20180401.log", Lines({"1,d1", "1,d2"}));
  dir.Write("D01-20180401.log", Lines({"1,e1"}));
  dir.Write("D-x.log", Lines({"1,f1"}));
  dir.Write("D-y.log", "");
  dir.Write("D-z.log", "no records\r\n");
  dir.Write("D-zz.log", Lines({"1,g1"}));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("D").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  std::vector<std::string> forward, backward;
  // The limit of 100 in the loop's condition ends the walk if a file is entered again and again,
  // so that the test fails and does not hang.
  do forward.push_back(Current(cursor.get()));
  while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor.get()) == 0 && forward.size() < 100);
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, cursor.get()), 0u);
  do backward.push_back(Current(cursor.get()));
  while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, cursor.get()) == 0 && backward.size() < 100);
  std::reverse(backward.begin(), backward.end());
  // The order among equal files is not prescribed, but both directions must use the same one. That
  // is why the contents are compared after sorting, further down.
  EXPECT_EQ(forward, backward);
  std::sort(forward.begin(), forward.end());
  EXPECT_EQ(forward, (std::vector<std::string>{"1,d1", "1,d2", "1,e1", "1,f1", "1,g1"}));
}

TEST(LogCursorFiles, ForwardWalkReadsEveryRecordOnce) {
  TempDir dir;
  // 2500 records take the index past its first 1000 entries, so the walk also crosses the places
  // where it was enlarged before it goes on into the small second file.
  dir.Write("W1-20180402.log", RecordFile(kApr2, "a", 2500));
  dir.Write("W1-20180403.log", RecordFile(kApr2 + 86400, "b", 3));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("W").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  std::string tags;
  int count = 0;
  do {
    tags = Tag(cursor.get());
    ++count;
  } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor.get()) == 0);
  EXPECT_EQ(count, 2503);
  EXPECT_EQ(tags, "b3");
}

// ---- Records as wide text ---------------------------------------------------------

TEST(LogCursorText, LengthAndCapacity) {
  TempDir dir;
  // The stamp has 26 characters and ",EVENT," has 7, so 27 more make 60.
  std::string record = RecordText(kApr2, std::string(27, 'm'));  // 60 characters
  ASSERT_EQ(record.size(), 60u);
  dir.Write("T1-20180402.log", Lines({record}));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("T").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  // A record of 60 characters needs 61 places. With fewer, the text is cut and the call fails, yet
  // the beginning of the record is delivered. The table gives the characters that must be there,
  // and for capacities 26 and 10 they fill the buffer completely, so the caller cannot count on a
  // terminator then.
  struct Case {
    unsigned int capacity;
    unsigned int code;
    std::string text;  // the first characters of the destination
  } cases[] = {
      {61, 0, record},
      {200, 0, record},
      {60, TRQ_ERR_BUFFER_SHORT, record.substr(0, 59)},
      {27, TRQ_ERR_BUFFER_SHORT, record.substr(0, 26)},
      {26, TRQ_ERR_BUFFER_SHORT, record.substr(0, 26)},
      {10, TRQ_ERR_BUFFER_SHORT, record.substr(0, 10)},
      {0, TRQ_ERR_BUFFER_SHORT, ""},
  };
  for (const Case& c : cases) {
    // The 8 extra places keep the marker check inside the vector and allow a capacity of 0 to be
    // tested with a real pointer.
    std::vector<Char> destination(c.capacity + 8, 'Q');
    unsigned int length = c.capacity;
    EXPECT_EQ(TRQGetLog(cursor.get(), destination.data(), &length), c.code) << c.capacity;
    // The full length is returned even when the buffer is too short, so a caller can repeat the
    // call with length + 1.
    EXPECT_EQ(length, 60u) << c.capacity;
    EXPECT_EQ(N(destination.data(), c.text.size()), c.text) << c.capacity;
    EXPECT_EQ(destination[c.capacity], 'Q') << c.capacity << ": written past the capacity";
    if (c.code == 0) {
      EXPECT_EQ(destination[60], 0);
    } else {
      EXPECT_TRUE(LastFailureIs(InReader(TRQ_ERR_BUFFER_SHORT, 392, "TRQGetLogInternal")));
    }
  }
}

TEST(LogCursorText, RecordsWithoutATimeFieldAreDeliveredWhole) {
  TempDir dir;
  // The first comma comes after 41 characters, more than the 26 of a full stamp, so the text
  // before it must not be cut or refused as an overlong time field.
  std::string longField = "1" + std::string(40, 'x') + ",rest";
  dir.Write("T1-20180402.log", Lines({"1234 without a comma", longField, "2,short"}));
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("T").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  for (const std::string& expected : {std::string("1234 without a comma"), longField, std::string("2,short")}) {
    Char text[100];
    unsigned int length = 100;
    EXPECT_EQ(TRQGetLog(cursor.get(), text, &length), 0u);
    EXPECT_EQ(N(text), expected);
    EXPECT_EQ(length, expected.size());
    // Exactly as long as the record, which leaves no place for the terminator, so the call must
    // fail. The limit is the same for records without a stamp.
    length = static_cast<unsigned int>(expected.size());
    EXPECT_EQ(TRQGetLog(cursor.get(), text, &length), TRQ_ERR_BUFFER_SHORT);
    // The result is ignored because the move after the third record runs off the end of the log.
    TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor.get());
  }
}

TEST(LogCursorText, LengthCountsTheRestInAnsiBytes) {
  // A record with characters outside ASCII, stored in the ANSI code page.
  Text wide = W(Stamp(kApr2) + ",EVENT,caf");
  wide.push_back(0x00E9);  // e acute
  wide += W(" ok");
  char ansi[200];
  // Both conversions go through the library, so the expected values hold whatever the ANSI code
  // page is and whether or not it has this character.
  size_t bytes = trq::os::WideToAnsi(wide.data(), wide.size(), ansi, sizeof ansi);
  Char back[200];
  size_t chars = trq::os::AnsiToWide(ansi, bytes, back, 200);
  TempDir dir;
  dir.Write("T1-20180402.log", std::string(ansi, bytes) + "\r\n");
  Cursor cursor;
  ASSERT_EQ(TRQOpenLogDirect2(nullptr, W("T").c_str(), dir.dir().c_str(), cursor.get()), 0u);
  std::vector<Char> text(bytes + 1, 'Q');
  unsigned int length = static_cast<unsigned int>(bytes + 1);
  ASSERT_EQ(TRQGetLog(cursor.get(), text.data(), &length), 0u);
  // Under a UTF-8 code page the accented letter takes two bytes, so the 40 characters count as 41.
  // The length reported is 41, one more than the characters delivered.
  EXPECT_EQ(length, bytes);  // the stamp is ASCII: one byte a character
  EXPECT_EQ(Text(text.data()), Text(back, chars));
  length = static_cast<unsigned int>(bytes);
  // The capacity is measured in bytes as well. In the UTF-8 case 41 places would hold the 40
  // characters and a terminator, yet the call must still report a short buffer.
  EXPECT_EQ(TRQGetLog(cursor.get(), text.data(), &length), TRQ_ERR_BUFFER_SHORT);
}

}  // namespace
}  // namespace trq_test
