// End to end: the shared library in this process writes every kind of line,
// a delete and a replace through the real trqlogd, and the log file holds
// exactly the expected bytes.
#include <gtest/gtest.h>
#include <limits.h>

#include "service_harness.h"

namespace trqlogd_test {
namespace {

using trq_test::W;

// The location field the writers put in: executable path (at most 63
// characters), process id, source base name, line.
std::string Location(const std::string& base, int line) {
#if defined(_WIN32)
  char exe[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string path(exe, n);
  const unsigned long pid = GetCurrentProcessId();
#else
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  const long pid = static_cast<long>(getpid());
#endif
  if (path.size() > 63) path.resize(63);
  return path + ":" + std::to_string(pid) + ":" + base + ":" + std::to_string(line);
}

// "2018/04/05 10:24:44 +09:00," at the front of a stored line.
bool StartsWithTimeStamp(const std::string& line) {
  if (line.size() < 27) return false;
  const char* shape = "dddd/dd/dd dd:dd:dd +dd:dd,";
  for (size_t i = 0; i < 27; ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i]))
                        : (shape[i] != line[i] && !(i == 20 && line[i] == '-'))) {
      return false;
    }
  }
  return true;
}

TEST(EndToEndTest, EveryKindOfLineDeleteAndReplace) {
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  // DEBUG and HISTORY lines of this application pass at every level.
  ASSERT_EQ(TRQSetCommonRegistryU32(HKEY_LOCAL_MACHINE, W("TESVOR").c_str(), W("COMMON").c_str(),
                                    W("E2EAPPLOG").c_str(), W("DebugLevel").c_str(), 0, 1),
            0u);
  ASSERT_EQ(TRQInitLog(W("E2EAPP").c_str(), 7), 0u);
  const trq_test::Text log = W("ALM"), src = W("/src/app/Main.cpp");
  _TRQPutEventLog(log.c_str(), W("event text").c_str(), src.c_str(), 42, 0x1234, W("say \"hi\"").c_str());
  unsigned char data[] = {0x01, 0xAB, 0xFF};
  _TRQPutDataLog(log.c_str(), W("data text").c_str(), src.c_str(), 43, 2, data, 3);
  EXPECT_EQ(_TRQPutDebugLog(log.c_str(), W("debug text").c_str(), src.c_str(), 44, 5, 3, W("detail").c_str()), 0u);
  EXPECT_EQ(TRQPutHistoryLog(log.c_str(), 5, W("f1").c_str(), W("f2").c_str(), nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, W("f10").c_str()),
            0u);
  _TRQSetError(0x1A, W("/src/app/Unit.cpp").c_str(), 88, 0x2700010A, W("F").c_str());
  _TRQPutErrorLog(log.c_str(), W("error text").c_str(), src.c_str(), 45);
  _TRQPutEventLog(log.c_str(), W("two\nlines").c_str(), src.c_str(), 46, 0, nullptr);
  _TRQPutEventLog(log.c_str(), W("please delete me").c_str(), src.c_str(), 47, 0, nullptr);
  _TRQPutEventLog(log.c_str(), W("old value").c_str(), src.c_str(), 48, 0, nullptr);
  EXPECT_EQ(TRQDeleteLog(log.c_str(), W("delete me").c_str()), 0u);
  EXPECT_EQ(TRQReplaceLog(log.c_str(), W("old value").c_str(), W("new value").c_str()), 0u);
  _TRQPutEventLog(log.c_str(), W("after").c_str(), src.c_str(), 49, 0, nullptr);
  EXPECT_EQ(TRQEndLog(), 0u);
  EXPECT_EQ(h.Stop(), 0);

  std::vector<std::string> files = h.Files("ALM");
  ASSERT_EQ(files.size(), 1u);
  std::string content = ReadFile(h.log_dir("ALM") + "/" + files[0]);
  const std::string expected[] = {
      "EVENT,0x00001234,event text," + Location("Main", 42) + ",\"say \"\"hi\"\"\"",
      "BDATA,0x00000002,data text," + Location("Main", 43) + ",01 ab ff ",
      "DEBUG,0x00000003,debug text," + Location("Main", 44) + ",\"detail\"",
      "HISTORY,f1,f2,,,,,,,,f10",
      "ERROR,0x2700010a,error text," + Location("Main", 45) + ",0x001A:Unit:88:\"F\"",
      "EVENT,0x00000000,two",  // the line feed inside the text ends a stored line
      "lines," + Location("Main", 46) + ",\"\"",
      "EVENT,0x00000000,new value," + Location("Main", 48) + ",\"\"",
      "EVENT,0x00000000,after," + Location("Main", 49) + ",\"\"",
  };
  std::vector<std::string> lines = Lines(content);
  ASSERT_EQ(lines.size(), sizeof expected / sizeof expected[0]) << content;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].compare(0, 6, "lines,") == 0) {
      EXPECT_EQ(lines[i], expected[i]);
      continue;
    }
    ASSERT_TRUE(StartsWithTimeStamp(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(27), expected[i]);
  }
  // Every line, the last included, ends in CR LF, and nothing else is there.
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  size_t lone = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) ++lone;
  }
  EXPECT_EQ(lone, 0u);
}

// A writer process connects, the service restarts, and the library's one
// reconnect carries the next line to the new service.
TEST(EndToEndTest, LinesAfterARestartOfTheServiceArrive) {
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  ASSERT_EQ(TRQInitLog(W("E2EAPP").c_str(), 7), 0u);
  const trq_test::Text log = W("ALM"), src = W("Main.cpp");
  _TRQPutEventLog(log.c_str(), W("first run").c_str(), src.c_str(), 1, 0, nullptr);
  EXPECT_EQ(h.Stop(), 0);
  ASSERT_TRUE(h.Start()) << h.Stderr();
  _TRQPutEventLog(log.c_str(), W("second run").c_str(), src.c_str(), 2, 0, nullptr);
  EXPECT_EQ(TRQEndLog(), 0u);
  EXPECT_EQ(h.Stop(), 0);
  std::vector<std::string> lines = Lines(h.Content("ALM"));
  ASSERT_EQ(lines.size(), 2u) << h.Content("ALM");
  EXPECT_NE(lines[0].find(",first run,"), std::string::npos);
  EXPECT_NE(lines[1].find(",second run,"), std::string::npos);
}

}  // namespace
}  // namespace trqlogd_test
