// One rule for the names of a log's files, seen from both sides: the
// library's reader lists and orders a directory, and trqlogd builds its file
// set from the same directory. Every file the service counts must be one the
// reader reads, with the same generation and time, in the same order; and
// every file the service starts must be the last one the reader reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "local_noon.h"
#include "log_file_name.h"
#include "log_files.h"
#include "log_read.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using Wide = std::basic_string<TRQ_WCHAR>;

Wide W(const std::string& ascii) { return Wide(ascii.begin(), ascii.end()); }
std::string N(const TRQ_WCHAR* wide) {
  std::string out;
  for (; *wide != 0; ++wide) out.push_back(static_cast<char>(*wide));
  return out;
}

struct Listed {
  std::string name;
  int32_t generation;
  int32_t time;
};

// The reader's file list of `log` in `dir`, in its order.
std::vector<Listed> ReaderList(const std::string& dir, const std::string& log) {
  std::vector<Listed> out;
  trq::reader::FileList* list = trq::reader::CreateFileList(nullptr);
  if (trq::reader::SearchFirstFile(W(dir + "/").c_str(), W(log).c_str(), list) == 0) {
    for (size_t i = 0; i < list->count; ++i) {
      out.push_back({N(list->items[i].name), list->items[i].generation, list->items[i].time});
    }
  }
  trq::reader::DestroyFileList(list);
  return out;
}

std::vector<Listed> ServiceSet(const std::string& dir, const std::string& log) {
  std::vector<Listed> out;
  for (const trqlogd::LogFileEntry& f : trqlogd::ListLogFiles(dir, log)) out.push_back({f.name, f.generation, f.time});
  return out;
}

constexpr int32_t kApril5 = 1522843200;   // 2018-04-05 00:00 UTC less 12 hours
constexpr int32_t kMarch31 = 1522411200;  // 2018-03-31 00:00 UTC less 12 hours
constexpr int32_t kIntMax = 2147483647;

TEST(LogFileSetTest, ReaderAndServiceReadEveryShapeOfNameAlike) {
  struct Case {
    const char* log;
    const char* file;
    bool listed;          // in the reader's list at all
    int32_t generation;   // as the reader reads it (0 when not taken)
    int32_t time;         // the reader's file time (0 when not taken)
    bool in_service_set;  // counted by trqlogd as a file of the log
  } cases[] = {
      {"ALM", "ALM1-20180405.log", true, 1, kApril5, true},
      {"ALM", "ALM12-20180405.log", true, 12, kApril5, true},
      {"ALM", "ALM0-20180405.log", true, 0, kApril5, true},
      {"ALM", "ALM01-20180405.log", true, 1, kApril5, true},
      {"ALM", "ALM 1-20180405.log", true, 1, kApril5, true},  // %d skips white space
      {"ALM", "ALM+1-20180405.log", true, 1, kApril5, true},  // and takes a sign
      {"ALM", "ALM1-2018045.log", true, 1, kApril5, true},    // %02d stops at the '.'
      {"ALM", "ALM1-20180405x.log", true, 1, kApril5, true},  // nothing after the day is looked at
      {"ALM", "ALM1-20180405.LOG", true, 1, kApril5, true},   // the pattern compares without case
      {"ALM", "alm1-20180405.log", true, 1, kApril5, true},
      {"ALM", "ALM1234567890-20180405.log", true, 1234567890, kApril5, true},
      {"ALM", "ALM3000000000-20180405.log", true, kIntMax, kApril5, true},  // clamped as scanf clamps
      {"ALM", "ALM-5-20180405.log", true, -5, kApril5, false},              // read last; never written by the service
      {"ALM", "ALM-20180405.log", true, 0, 0, false},                       // -20180405 is read as the generation
      {"ALM", "ALM-notes.log", true, 0, 0, false},
      {"ALM", "ALMX1-20180405.log", true, 0, 0, false},
      {"AL", "ALM1-20180405.log", true, 0, 0, false},          // another log's name with this prefix
      {"ALM1", "ALM12-20180405.log", true, 2, kApril5, true},  // ALM's generation 12 reads as ALM1's 2
      {"ALM", "ALM1-2018040.log", true, 1, kMarch31, true},    // day 0 of April
      {"ALM", "ALM1-2018O405.log", true, 0, 0, false},         // a letter O in the month
      {"ALM", "AL1-20180405.log", false, 0, 0, false},
      {"ALM", "ALM1-20180405.log.rewrite", false, 0, 0, false},
      {"ALM", "ALM1-20180405.txt", false, 0, 0, false},
      {"ALM", "OTHER1-20180405.log", false, 0, 0, false},
      {"ALM", ".ALM1-20180405.log.rewrite", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.native() + "/" + c.file, "");
    std::vector<Listed> reader = ReaderList(dir.native(), c.log);
    std::vector<Listed> service = ServiceSet(dir.native(), c.log);
    ASSERT_EQ(reader.size(), c.listed ? 1u : 0u) << c.log << " " << c.file;
    if (c.listed) {
      EXPECT_EQ(reader[0].generation, c.generation) << c.log << " " << c.file;
      EXPECT_EQ(reader[0].time, c.time) << c.log << " " << c.file;
    }
    ASSERT_EQ(service.size(), c.in_service_set ? 1u : 0u) << c.log << " " << c.file;
    if (c.in_service_set) {
      EXPECT_EQ(service[0].generation, c.generation) << c.log << " " << c.file;
      EXPECT_EQ(service[0].time, c.time) << c.log << " " << c.file;
    }
  }
  // A directory is no file of the log for either.
  TempDir dir;
  ASSERT_TRUE(trq_test::fs::create_directory(dir.native() + "/ALM9-20180101.log"));
  EXPECT_TRUE(ReaderList(dir.native(), "ALM").empty());
  EXPECT_TRUE(ServiceSet(dir.native(), "ALM").empty());
}

TEST(LogFileSetTest, ServiceOrdersItsFilesAsTheReaderDoes) {
  TempDir dir;
  for (const char* name : {"ALM2-20180406.log", "ALM10-20180401.log", "ALM-notes.log", "ALM1-20180405.log",
                           "ALM0-20180101.log", "ALM10001-20170101.log", "ALM-5-20180405.log", "ALM1-20180403.log",
                           "ALM10000-20180102.log", "ALM9999-20190101.log"}) {
    WriteFile(dir.native() + "/" + name, "");
  }
  std::vector<std::string> reader, service;
  for (const Listed& f : ReaderList(dir.native(), "ALM")) reader.push_back(f.name);
  for (const Listed& f : ServiceSet(dir.native(), "ALM")) service.push_back(f.name);
  // 1 to 9999 by generation, then 0 and 10000 (and names not read) by time,
  // then the higher generations, then the negative ones.
  EXPECT_EQ(reader, (std::vector<std::string>{"ALM1-20180403.log", "ALM1-20180405.log", "ALM2-20180406.log",
                                              "ALM10-20180401.log", "ALM9999-20190101.log", "ALM-notes.log",
                                              "ALM0-20180101.log", "ALM10000-20180102.log", "ALM10001-20170101.log",
                                              "ALM-5-20180405.log"}));
  EXPECT_EQ(service, (std::vector<std::string>{"ALM1-20180403.log", "ALM1-20180405.log", "ALM2-20180406.log",
                                               "ALM10-20180401.log", "ALM9999-20190101.log", "ALM0-20180101.log",
                                               "ALM10000-20180102.log", "ALM10001-20170101.log"}));
}

TEST(LogFileSetTest, GenerationAfterFollowsTheReadersOrder) {
  struct Case {
    int32_t generation;
    bool exists;
    int32_t next;
  } cases[] = {
      {1, true, 2},         {9998, true, 9999},           {9999, true, 10000}, {0, true, 10001},
      {10000, true, 10001}, {kIntMax - 1, true, kIntMax}, {kIntMax, false, 0},
  };
  for (const Case& c : cases) {
    int32_t next = 0;
    ASSERT_EQ(trq::GenerationAfter(c.generation, &next), c.exists) << c.generation;
    if (!c.exists) continue;
    EXPECT_EQ(next, c.next) << c.generation;
    EXPECT_EQ(trq::CompareLogFiles(next, 0, c.generation, kIntMax), 1) << c.generation;
  }
}

TEST(LogFileSetTest, NewFileIsTheLastTheReaderReads) {
  struct Case {
    std::vector<std::string> before;  // files of the log already there
    std::string started;              // the file the service starts
  } cases[] = {
      {{}, "ALM1-20240310.log"},
      {{"ALM3-20240309.log"}, "ALM4-20240310.log"},
      {{"ALM07-20240309.log", "ALM2-20240309.log"}, "ALM8-20240310.log"},
      {{"ALM 5-20240309.log"}, "ALM6-20240310.log"},
      {{"ALM1234567890-20240309.log"}, "ALM1234567891-20240310.log"},
      {{"ALM5-20240309.log", "ALM0-20240309.log"}, "ALM10001-20240310.log"},
      {{"ALM9999-20240309.log"}, "ALM10000-20240310.log"},
      {{"ALM3-20240309.log", "ALM-notes.log", "ALM-2-20240309.log"}, "ALM4-20240310.log"},
      // Today's newest file goes on only under the name the service gives.
      {{"ALM3-20240310.log"}, "ALM3-20240310.log"},
      {{"ALM03-20240310.log"}, "ALM4-20240310.log"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    std::string dir = temp.native() + "/ALM";
    ASSERT_TRUE(trq_test::fs::create_directory(dir));
    for (const std::string& name : c.before) WriteFile(dir + "/" + name, "1 old\r\n");
    trqlogd::Settings settings;
    settings.fallback_dir = temp.native() + "/fallback";
    trqlogd::Stats stats;
    {
      trqlogd::LogFiles files(settings, stats, [&](const std::string&, std::string* out, std::string*) {
        *out = dir;
        return true;
      });
      files.SetTime(trq_test::LocalNoon(2024, 3, 10));
      files.PutLine("ALM", "1 new\n", 6);
    }
    std::vector<Listed> reader = ReaderList(dir, "ALM");
    ASSERT_FALSE(reader.empty());
    // Names the reader does not read (generation and time 0) and negative
    // generations, which it always reads last, aside.
    std::string last;
    for (const Listed& f : reader) {
      if (f.generation >= 0 && !(f.generation == 0 && f.time == 0)) last = f.name;
    }
    EXPECT_EQ(last, c.started) << "after " << ::testing::PrintToString(c.before);
    std::string content = ReadFile(dir + "/" + c.started);
    EXPECT_EQ(content.substr(content.size() - 7), "1 new\r\n") << c.started;
  }
}

}  // namespace
}  // namespace trqlogd_test
