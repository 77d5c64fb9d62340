// Files that change under a cursor, and lines of unusual shape.
//
// A cursor reads the file it has mapped as it was when it mapped it: a file
// that grows shows its new records to the next open, and a file truncated,
// replaced or rotated away while mapped still reads whole (no SIGBUS off
// Windows; Windows refuses to truncate a mapped file). Long lines and runs
// of lone CRs, lone LFs and zero bytes take time in proportion to their
// size.
#include <filesystem>
#include <ostream>
#include <system_error>

#if !defined(_WIN32)
#  include <sys/resource.h>
#endif

#include "reader_oracle.h"
#include "suite_support.h"

namespace trq_suite {
namespace {

using trq_test::TempDir;
namespace fs = std::filesystem;

constexpr char kFile[] = "ALM1-20180405.log";

std::string Numbered(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i)
    out += trq_test::RecordText(1522891484 + i, "record " + std::to_string(i)) + "\r\n";
  return out;
}

// An open cursor on log ALM of `dir`, closed at the end.
class Cursor {
 public:
  explicit Cursor(const TempDir& dir) {
    memset(&cursor_, 0, sizeof cursor_);
    result_ = TRQOpenLogDirect2(TRQ_TEXT(""), TRQ_TEXT("ALM"), dir.dir().c_str(), &cursor_);
  }
  ~Cursor() {
    if (cursor_.isOpen == 1) TRQCloseLog(&cursor_);
  }
  unsigned int result() const { return result_; }
  // The records from the current one to the last.
  std::vector<std::string> Rest() {
    std::vector<std::string> out;
    std::vector<TRQ_WCHAR> buffer(2048);
    do {
      unsigned int length = static_cast<unsigned int>(buffer.size());
      if (TRQGetLog(&cursor_, buffer.data(), &length) != 0) break;
      out.push_back(trq_test::N(buffer.data(), length));
    } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor_) == 0);
    return out;
  }

 private:
  TRQLogPointer cursor_;
  unsigned int result_;
};

std::vector<std::string> Lines(const std::string& bytes) { return ModelRecords(bytes); }

TEST(ReaderFiles, GrowingFileShowsNewRecordsToTheNextOpen) {
  TempDir dir;
  std::string first = Numbered(0, 3000);
  dir.Write(kFile, first);
  Cursor cursor(dir);
  ASSERT_EQ(cursor.result(), 0u);
  {
    std::ofstream out(dir.path() / kFile, std::ios::binary | std::ios::app);
    std::string more = Numbered(3000, 3000);
    out.write(more.data(), static_cast<std::streamsize>(more.size()));
  }
  EXPECT_EQ(cursor.Rest(), Lines(first));
  Cursor again(dir);
  EXPECT_EQ(again.Rest().size(), 6000u);
}

enum class Change { kTruncateToZero, kTruncateToHalf, kReplace, kRotate };

struct ChangeCase {
  const char* name;
  Change change;
};
// Test names and listings show the case by its name.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ReaderFileChanged : public ::testing::TestWithParam<ChangeCase> {};

// The file is changed after the cursor mapped it and before any record is
// read: every record reads as it was.
TEST_P(ReaderFileChanged, MappedFileReadsWhole) {
  TempDir dir;
  std::string bytes = Numbered(0, 5000);  // about 330 KiB: many pages
  dir.Write(kFile, bytes);
  Cursor cursor(dir);
  ASSERT_EQ(cursor.result(), 0u);
  std::error_code error;
  const fs::path path = dir.path() / kFile;
  switch (GetParam().change) {
    case Change::kTruncateToZero: fs::resize_file(path, 0, error); break;
    case Change::kTruncateToHalf: fs::resize_file(path, bytes.size() / 2, error); break;
    case Change::kReplace:
      dir.Write("new.tmp", Numbered(9000, 10));
      fs::rename(dir.path() / "new.tmp", path, error);
      break;
    case Change::kRotate:
      fs::rename(path, dir.path() / "ALM1-20180404.log.old", error);
      if (!error) dir.Write(kFile, Numbered(9000, 10));
      break;
  }
#if defined(_WIN32)
  // Windows refuses to truncate, replace or rename a file that is mapped
  // (or open without delete sharing): the cursor keeps it as it is.
  if (error) GTEST_LOG_(INFO) << GetParam().name << ": refused by the system, as expected";
#else
  ASSERT_FALSE(error) << error.message();
#endif
  EXPECT_EQ(cursor.Rest(), Lines(bytes));
}

INSTANTIATE_TEST_SUITE_P(Changes, ReaderFileChanged,
                         ::testing::Values(ChangeCase{"truncated_to_zero", Change::kTruncateToZero},
                                           ChangeCase{"truncated_to_half", Change::kTruncateToHalf},
                                           ChangeCase{"replaced", Change::kReplace},
                                           ChangeCase{"rotated", Change::kRotate}),
                         [](const ::testing::TestParamInfo<ChangeCase>& param) {
                           return std::string(param.param.name);
                         });

// Peak resident memory of the process in bytes; 0 where not known.
double PeakResident() {
#if defined(_WIN32)
  return 0;
#else
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
#endif
}

struct Shape {
  const char* name;
  // The file of about `bytes` bytes: one record line of this shape.
  std::string (*make)(size_t bytes);
};
// Test names and listings show the case by its name.
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

std::string LongLine(size_t bytes) {
  return trq_test::Stamp(1522891484) + ",EVENT," + std::string(bytes, 'x') + "\r\n";
}
std::string LoneCRs(size_t bytes) { return trq_test::Stamp(1522891484) + ",EVENT," + std::string(bytes, '\r'); }
std::string LoneLFs(size_t bytes) {
  return trq_test::Stamp(1522891484) + ",EVENT," + std::string(bytes, '\n') + "\r\n";
}
std::string Zeros(size_t bytes) { return Numbered(0, 2) + std::string(bytes, '\0') + Numbered(2, 2); }
std::string ManyShortLines(size_t bytes) {
  std::string out;
  out.reserve(bytes + 8);
  while (out.size() < bytes) out += "1\r\n";
  return out;
}

class ReaderShapes : public ::testing::TestWithParam<Shape> {};

// Reads the file at two sizes, ten times apart, and reports the time per
// MiB of each (linear time keeps them alike) and the peak memory above the
// file's size.
TEST_P(ReaderShapes, TimeLinearMemoryBounded) {
  TempDir dir;
  const size_t large = ShortOrLong<size_t>(8, 100) << 20;
  double perMiB[2] = {0, 0};
  int i = 0;
  for (size_t size : {large / 10, large}) {
    std::string bytes = GetParam().make(size);
    const size_t model = CountModelRecords(bytes);
    dir.Write(kFile, bytes);
    bytes.clear();
    bytes.shrink_to_fit();
    double before = PeakResident();
    Stopwatch clock;
    TRQLogPointer cursor;
    memset(&cursor, 0, sizeof cursor);
    unsigned int rc = TRQOpenLogDirect2(TRQ_TEXT(""), TRQ_TEXT("ALM"), dir.dir().c_str(), &cursor);
    ASSERT_EQ(rc == 0, model > 0);
    size_t records = 0;
    if (rc == 0) {
      // The length of each record only: the text itself is the caller's.
      do {
        unsigned int length = 0;
        TRQ_WCHAR none[1];
        EXPECT_NE(TRQGetLog(&cursor, none, &length), TRQ_ERR_INVALID_ARG);
        ++records;
      } while (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor) == 0);
    }
    double seconds = clock.seconds();
    if (cursor.isOpen == 1) TRQCloseLog(&cursor);
    EXPECT_EQ(records, model);
    perMiB[i++] = seconds / (static_cast<double>(size) / (1 << 20));
    double growth = PeakResident() - before;
    if (size == large && growth > 0) {
      Figure(std::string("reader_") + GetParam().name + "_peak_memory_per_file_byte", growth / size, "bytes/byte");
    }
  }
  Figure(std::string("reader_") + GetParam().name + "_small_ms_per_MiB", perMiB[0] * 1000, "ms/MiB");
  Figure(std::string("reader_") + GetParam().name + "_large_ms_per_MiB", perMiB[1] * 1000, "ms/MiB");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReaderShapes,
                         ::testing::Values(Shape{"long_line", LongLine}, Shape{"lone_cr", LoneCRs},
                                           Shape{"lone_lf", LoneLFs}, Shape{"zero_bytes", Zeros},
                                           Shape{"short_lines", ManyShortLines}),
                         [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace trq_suite
