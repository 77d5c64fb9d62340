// The bound of open log files: the least recently written file is closed
// for another and its log goes on in it; the flush holds the descriptor of
// the file it flushes, whatever its log does meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "local_noon.h"
#include "log_files.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::LogFiles;

class LogFileBoundTest : public ::testing::Test {
 protected:
  LogFileBoundTest() {
    settings_.fallback_dir = temp_.native() + "/fallback";
    root_ = temp_.native() + "/logs";
  }

  std::unique_ptr<LogFiles> Make(unsigned max_open_files) {
    settings_.max_open_files = max_open_files;
    auto files =
        std::make_unique<LogFiles>(settings_, stats_, [this](const std::string& log, std::string* dir, std::string*) {
          *dir = root_ + "/" + log;
          return true;
        });
    files->SetTime(trq_test::LocalNoon(2024, 3, 10));
    return files;
  }

  static void Put(LogFiles& files, const std::string& log, const std::string& text) {
    files.PutLine(log, text.data(), text.size());
  }

  // The logs whose files this process holds open, in descriptor order.
  std::string OpenLogs() const {
    std::string logs;
    for (int fd = 0; fd < 1024; ++fd) {
      char target[512] = {};
      ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (path.compare(0, root_.size() + 1, root_ + "/") == 0) {
        logs += path.substr(root_.size() + 1, path.find('/', root_.size() + 1) - root_.size() - 1) + " ";
      }
    }
    return logs;
  }

  std::string Dir(const std::string& log) const { return root_ + "/" + log; }

  TempDir temp_;
  trqlogd::Settings settings_;
  trqlogd::Stats stats_;
  std::string root_;
};

TEST_F(LogFileBoundTest, LeastRecentlyWrittenClosesFirstAndGoesOnInItsFile) {
  auto files = Make(2);
  Put(*files, "A", "1 a\n");
  Put(*files, "B", "2 b\n");
  Put(*files, "A", "3 a\n");
  Put(*files, "C", "4 c\n");  // B was written least recently
  files->WriteAll();
  EXPECT_EQ(OpenLogs(), "A C ");
  Put(*files, "B", "5 b\n");  // and now A
  Put(*files, "A", "6 a\n");  // and now C
  files->WriteAll();
  EXPECT_EQ(stats_.files_closed_for_bound, 3u);
  EXPECT_EQ(stats_.open_files, 2u);
  EXPECT_EQ(ListDir(Dir("A")), std::vector<std::string>{"A1-20240310.log"});
  EXPECT_EQ(ReadFile(Dir("A") + "/A1-20240310.log"), "1 a\r\n3 a\r\n6 a\r\n");
  EXPECT_EQ(ListDir(Dir("B")), std::vector<std::string>{"B1-20240310.log"});
  EXPECT_EQ(ReadFile(Dir("B") + "/B1-20240310.log"), "2 b\r\n5 b\r\n");
  EXPECT_EQ(ReadFile(Dir("C") + "/C1-20240310.log"), "4 c\r\n");
}

TEST_F(LogFileBoundTest, AClosedFileOfAnotherDayIsNotContinued) {
  auto files = Make(1);
  Put(*files, "A", "1 a\n");
  Put(*files, "B", "2 b\n");
  files->SetTime(time(nullptr));  // any day but 2024-03-10
  Put(*files, "A", "3 a\n");
  files->WriteAll();
  std::vector<std::string> names = ListDir(Dir("A"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "A1-20240310.log");
  EXPECT_EQ(names[1].compare(0, 3, "A2-"), 0) << names[1];
}

TEST_F(LogFileBoundTest, AClosedFileReplacedByALinkIsNotReopenedThroughIt) {
  auto files = Make(1);
  Put(*files, "A", "1 a\n");
  Put(*files, "B", "2 b\n");  // closes A's file for the bound
  files->WriteAll();
  std::string outside = temp_.native() + "/outside";
  WriteFile(outside, "kept\n");
  std::string file = Dir("A") + "/A1-20240310.log";
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
  Put(*files, "A", "3 a\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(outside), "kept\n");
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/A/A1-20240310.log"), "3 a\r\n");
}

TEST_F(LogFileBoundTest, TheFlushHoldsItsFileWhileItsLogClosesIt) {
  auto files = Make(1);
  Put(*files, "A", "1 a\n");
  files->WriteAll();
  ASSERT_TRUE(files->unsynced());
  files->BeginFlush();
  int fd = files->NextToFlush();
  ASSERT_GE(fd, 0);
  Put(*files, "B", "2 b\n");  // closes A's file for the bound
  files->WriteAll();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the file being flushed was closed under the flush";
  EXPECT_EQ(OpenLogs(), "A B ");
  EXPECT_EQ(fdatasync(fd), 0);
  EXPECT_EQ(files->NextToFlush(), -1);  // B was written after the flush began
  EXPECT_EQ(OpenLogs(), "B ");
  files->BeginFlush();
  int b = files->NextToFlush();
  EXPECT_GE(b, 0);
  EXPECT_EQ(files->NextToFlush(), -1);
  EXPECT_NE(fcntl(b, F_GETFD), -1) << "an open log's file is its own, not the flush's";
}

}  // namespace
}  // namespace trqlogd_test
