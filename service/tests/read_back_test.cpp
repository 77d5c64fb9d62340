// Writing and reading meet: the shared library in this process writes every
// kind of line through the real trqlogd, which rolls the log over to new
// files as they fill, and a reader cursor opened by product key and log name
// (through the registry) gets every line back by position and by time.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "service_harness.h"

namespace trqlogd_test {
namespace {

using trq_test::N;
using trq_test::Text;
using trq_test::W;

const char kLog[] = "RDR";

// One stored line as the reader delivers it, and its time stamp.
struct ReadLine {
  std::string text;
  long time;
};

// Waits until the clock shows a second after `after`, so that the lines of
// consecutive batches carry different time stamps.
long NextSecond(long after) {
  long now = static_cast<long>(time(nullptr));
  while (now <= after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = static_cast<long>(time(nullptr));
  }
  return now;
}

// The record under the cursor, or the cursor's failure code.
unsigned int Get(const TRQLogPointer& cursor, std::string* text) {
  TRQ_WCHAR buffer[1100];
  unsigned int length = sizeof buffer / sizeof buffer[0];
  unsigned int code = TRQGetLog(&cursor, buffer, &length);
  *text = code == 0 ? N(buffer, length) : std::string();
  return code;
}

long StampOf(const std::string& line) {
  long value = -1;
  TRQTimeParseString(W(line.substr(0, line.find(','))).c_str(), &value);
  return value;
}

class ReadBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log's own key, with a folder of its own: the service and the
    // reader must both find the files through it.
    ASSERT_EQ(TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, W("TESVOR").c_str(), W("COMMON").c_str(), W(kLog).c_str(),
                                         W("Folder").c_str(), W("LOGS/RDR").c_str(), 1),
              0u);
    // DEBUG and HISTORY lines of this application pass at every level.
    ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, W("TESVOR").c_str(), W("COMMON").c_str(),
                                      W("E2EREADLOG").c_str(), W("DebugLevel").c_str(), 0, 1),
              0u);
    // Small files: the lines below fill several of them.
    ASSERT_TRUE(h_.Start({"--max-file-size=1K"})) << h_.Stderr();
    WriteBatches();
    ASSERT_EQ(h_.Stop(), 0) << h_.Stderr();
    files_ = h_.Files(kLog, dir());
  }

  std::string dir() const { return h_.root() + "/prod/LOGS/RDR"; }

  // Three batches, one second apart, of two lines of each kind; `written_`
  // holds each line's text after its time stamp.
  void WriteBatches() {
    ASSERT_EQ(TRQInitLog(W("E2EREAD").c_str(), 7), 0u);
    const Text log = W(kLog), src = W("/src/app/Reader.cpp");
    long second = static_cast<long>(time(nullptr));
    int n = 0;
    for (int batch = 0; batch < 3; ++batch) {
      second = NextSecond(second);
      for (int round = 0; round < 2; ++round) {
        std::string tag = std::to_string(++n);
        _TRQPutEventLog(log.c_str(), W("event " + tag).c_str(), src.c_str(), 10, 0x11, W("detail " + tag).c_str());
        unsigned char data[] = {0xDE, 0xAD, static_cast<unsigned char>(n)};
        _TRQPutDataLog(log.c_str(), W("data " + tag).c_str(), src.c_str(), 11, 2, data, 3);
        ASSERT_EQ(_TRQPutDebugLog(log.c_str(), W("debug " + tag).c_str(), src.c_str(), 12, 5, 3, W("d").c_str()), 0u);
        ASSERT_EQ(TRQPutHistoryLog(log.c_str(), 5, W("hist " + tag).c_str(), W("f2").c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, W("f10").c_str()),
                  0u);
        _TRQSetError(0x1A, W("/src/app/Unit.cpp").c_str(), 88, 0x2700010A, W("F").c_str());
        _TRQPutErrorLog(log.c_str(), W("error " + tag).c_str(), src.c_str(), 13);
        // What follows each line's time stamp, up to the location field.
        written_.push_back("EVENT,0x00000011,event " + tag + ",");
        written_.push_back("BDATA,0x00000002,data " + tag + ",");
        written_.push_back("DEBUG,0x00000003,debug " + tag + ",");
        written_.push_back("HISTORY,hist " + tag + ",f2,,,,,,,,f10");
        written_.push_back("ERROR,0x2700010a,error " + tag + ",");
      }
    }
    EXPECT_EQ(TRQEndLog(), 0u);
  }

  // Every record from the first on, by relative moves of one.
  std::vector<ReadLine> ReadForward(TRQLogPointer* cursor) {
    std::vector<ReadLine> lines;
    EXPECT_EQ(TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, cursor), 0u);
    std::string text;
    while (Get(*cursor, &text) == 0) {
      lines.push_back({text, StampOf(text)});
      if (TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, cursor) != 0) break;
    }
    return lines;
  }

  ServiceHarness h_;
  std::vector<std::string> written_;
  std::vector<std::string> files_;
};

TEST_F(ReadBackTest, EveryLineComesBackInOrderAcrossTheFiles) {
  ASSERT_GE(files_.size(), 3u) << "the log did not roll over";
  EXPECT_LE(files_.size(), written_.size() / 2) << "one line per file: the size limit misread";
  TRQLogPointer cursor;
  ASSERT_EQ(TRQOpenLog(W("TESVOR").c_str(), W(kLog).c_str(), &cursor), 0u);
  std::vector<ReadLine> lines = ReadForward(&cursor);
  ASSERT_EQ(lines.size(), written_.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].time, -1) << lines[i].text;
    ASSERT_GT(lines[i].text.size(), 27u);
    EXPECT_EQ(lines[i].text.compare(27, written_[i].size(), written_[i]), 0)
        << "line " << i << ": " << lines[i].text << "\nexpected after the stamp: " << written_[i];
    if (i > 0) {
      EXPECT_GE(lines[i].time, lines[i - 1].time);
    }
  }
  // Past the end, and back onto the last line.
  std::string text;
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor), static_cast<unsigned>(TRQ_ERR_END_OF_LOG));
  EXPECT_EQ(Get(cursor, &text), static_cast<unsigned>(TRQ_ERR_END_OF_LOG));
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, &cursor), 0u);
  ASSERT_EQ(Get(cursor, &text), 0u);
  EXPECT_EQ(text, lines.back().text);

  // Backwards from the last line, one by one, down to the first.
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_LAST, 0, 0, &cursor), 0u);
  for (size_t i = lines.size(); i-- > 0;) {
    ASSERT_EQ(Get(cursor, &text), 0u) << i;
    EXPECT_EQ(text, lines[i].text) << i;
    unsigned int code = TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, &cursor);
    EXPECT_EQ(code, i == 0 ? static_cast<unsigned>(TRQ_ERR_BEGIN_OF_LOG) : 0u) << i;
  }

  // Jumps of every size from the first line, over file boundaries, forward
  // and back.
  for (long step = 2; step < static_cast<long>(lines.size()); step += 3) {
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_FIRST, 0, 0, &cursor), 0u);
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, step, &cursor), 0u) << step;
    ASSERT_EQ(Get(cursor, &text), 0u);
    EXPECT_EQ(text, lines[static_cast<size_t>(step)].text) << step;
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -(step - 1), &cursor), 0u) << step;
    ASSERT_EQ(Get(cursor, &text), 0u);
    EXPECT_EQ(text, lines[1].text) << step;
  }
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
}

TEST_F(ReadBackTest, TimeSeeksFindTheEdgesOfEachSecond) {
  TRQLogPointer cursor;
  ASSERT_EQ(TRQOpenLog(W("TESVOR").c_str(), W(kLog).c_str(), &cursor), 0u);
  std::vector<ReadLine> lines = ReadForward(&cursor);
  ASSERT_EQ(lines.size(), written_.size());
  std::vector<long> seconds;
  for (const ReadLine& line : lines) {
    if (seconds.empty() || seconds.back() != line.time) seconds.push_back(line.time);
  }
  ASSERT_GE(seconds.size(), 3u);

  std::string text;
  for (long t : seconds) {
    size_t first = 0, last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].time == t) {
        if (lines[first].time != t) first = i;
        last = i;
      }
    }
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, t, 0, &cursor), 0u) << t;
    ASSERT_EQ(Get(cursor, &text), 0u);
    EXPECT_EQ(text, lines[last].text) << "at or before " << t;
    ASSERT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, t, 0, &cursor), 0u) << t;
    ASSERT_EQ(Get(cursor, &text), 0u);
    EXPECT_EQ(text, lines[first].text) << "at or after " << t;
  }
  // Between two seconds of lines: the last of the earlier, the first of the
  // later (this log has no line stamped in between).
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, seconds[1] - 1, 0, &cursor), 0u);
  ASSERT_EQ(Get(cursor, &text), 0u);
  EXPECT_EQ(StampOf(text), seconds[0] == seconds[1] - 1 ? seconds[0] : seconds[1]);

  // Before every line and after every line.
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_BEFORE, seconds.front() - 1, 0, &cursor),
            static_cast<unsigned>(TRQ_ERR_BEGIN_OF_LOG));
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, 1, &cursor), 0u);
  ASSERT_EQ(Get(cursor, &text), 0u);
  EXPECT_EQ(text, lines.front().text);
  EXPECT_EQ(TRQSeekLog(TRQ_SEEK_TIME_AFTER, seconds.back() + 1, 0, &cursor), static_cast<unsigned>(TRQ_ERR_END_OF_LOG));
  ASSERT_EQ(TRQSeekLog(TRQ_SEEK_RELATIVE, 0, -1, &cursor), 0u);
  ASSERT_EQ(Get(cursor, &text), 0u);
  EXPECT_EQ(text, lines.back().text);
  EXPECT_EQ(TRQCloseLog(&cursor), 0u);
}

}  // namespace
}  // namespace trqlogd_test
