// The bound of open log files: the least recently written file is closed
// for another and its log goes on in it; the flush holds the descriptor of
// the file it flushes, whatever its log does meanwhile.
#include <gtest/gtest.h>
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include <memory>

#include "local_noon.h"
#include "log_files.h"
#include "os/files.h"
#include "os_pieces.h"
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

 public:
  // The logs whose files this process holds open, in descriptor order.
  // Windows lists no process's open files: there the tests go by the
  // statistics alone.
  static constexpr bool kCanListOpenFiles =
#if defined(__linux__)
      true;
#else
      false;
#endif
  std::string OpenLogs() const {
    std::string logs;
#if defined(__linux__)
    for (int fd = 0; fd < 1024; ++fd) {
      char target[512] = {};
      ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (path.compare(0, root_.size() + 1, root_ + "/") == 0) {
        logs += path.substr(root_.size() + 1, path.find('/', root_.size() + 1) - root_.size() - 1) + " ";
      }
    }
#endif
    return logs;
  }

 protected:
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
  if (kCanListOpenFiles) {
    EXPECT_EQ(OpenLogs(), "A C ");
  }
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
  ASSERT_TRUE(trq_test::fs::remove(file));
#if defined(_WIN32)
  // A symbolic link is a reparse point; Windows makes one only with a
  // privilege or in developer mode (the C++ library does not make one), and
  // Wine's CreateSymbolicLinkW reports success and makes nothing.
  const std::wstring link = trq_test::fs::path(file).wstring();
  CreateSymbolicLinkW(link.c_str(), trq_test::fs::path(outside).wstring().c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "no symbolic link could be made here";
  }
#else
  ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
#endif
  Put(*files, "A", "3 a\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(outside), "kept\n");
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/A/A1-20240310.log"), "3 a\r\n");
}

// Files not written for the close-idle time close, least recently written
// first, each flushed if it was not; a log goes on in its own file at its
// next line. Each step: the time, then what CloseIdle leaves open and
// returns.
int syncs_at_close = 0;

TEST_F(LogFileBoundTest, IdleFilesCloseAndTheirLogsGoOnInThem) {
  settings_.close_idle_s = 10;
  auto files = Make(8);
  const time_t start = trq_test::LocalNoon(2024, 3, 10);
  Put(*files, "A", "1 a\n");
  Put(*files, "B", "2 b\n");
  files->SetTime(start + 5);
  Put(*files, "C", "3 c\n");
  files->WriteAll();
  files->SyncAll();
  files->SetTime(start + 8);
  Put(*files, "C", "4 c\n");  // written, not yet flushed
  files->WriteAll();
  struct Step {
    time_t at;
    const char* open;  // the logs whose files are open after it
    time_t next;       // what CloseIdle returns
    uint64_t closed;   // files_closed_idle after it
    int syncs;         // syncs its closes made
  } steps[] = {
      {start + 10, "A B C ", 1, 0, 0},  // ten seconds are not more than ten
      {start + 11, "C ", 8, 2, 0},      // A and B had been flushed
      {start + 18, "C ", 1, 2, 0},
      {start + 19, "", 10, 3, 1},  // C's last line is flushed by its close
      {start + 40, "", 10, 3, 0},
  };
  {
    trq_test::ScopedPiece piece(trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::sync_data,
                                [](trqlogd::os::Handle file) {
                                  ++syncs_at_close;
                                  return trqlogd::os::real_file_pieces().sync_data(file);
                                });
    for (const Step& step : steps) {
      const std::string at = "at +" + std::to_string(step.at - start) + " s";
      syncs_at_close = 0;
      files->SetTime(step.at);
      EXPECT_EQ(files->CloseIdle(), step.next) << at;
      EXPECT_EQ(stats_.files_closed_idle, step.closed) << at;
      EXPECT_EQ(syncs_at_close, step.syncs) << at;
      if (kCanListOpenFiles) {
        EXPECT_EQ(OpenLogs(), step.open) << at;
      }
    }
  }
  EXPECT_EQ(stats_.open_files, 0u);
  Put(*files, "A", "5 a\n");
  Put(*files, "C", "6 c\n");
  files->WriteAll();
  EXPECT_EQ(stats_.open_files, 2u);
  EXPECT_EQ(ListDir(Dir("A")), std::vector<std::string>{"A1-20240310.log"});
  EXPECT_EQ(ReadFile(Dir("A") + "/A1-20240310.log"), "1 a\r\n5 a\r\n");
  EXPECT_EQ(ListDir(Dir("C")), std::vector<std::string>{"C1-20240310.log"});
  EXPECT_EQ(ReadFile(Dir("C") + "/C1-20240310.log"), "3 c\r\n4 c\r\n6 c\r\n");
  EXPECT_EQ(stats_.files_closed_for_bound, 0u);
}

TEST_F(LogFileBoundTest, IdleFilesStayOpenWhenNeverClosed) {
  settings_.close_idle_s = 0;
  auto files = Make(8);
  Put(*files, "A", "1 a\n");
  files->WriteAll();
  files->SetTime(trq_test::LocalNoon(2024, 3, 10) + 86400 / 2 - 1);
  EXPECT_EQ(files->CloseIdle(), 0);
  EXPECT_EQ(stats_.open_files, 1u);
  EXPECT_EQ(stats_.files_closed_idle, 0u);
}

// What the flush's sync sees: the test's files, and what it found.
struct FlushProbe {
  LogFiles* files = nullptr;
  std::string open_during;  // OpenLogs while A's file was being flushed
  bool synced = false;      // the real sync of the handle the flush held
  int calls = 0;
  const LogFileBoundTest* test = nullptr;
};
FlushProbe* probe = nullptr;

TEST_F(LogFileBoundTest, TheFlushHoldsItsFileWhileItsLogClosesIt) {
  auto files = Make(1);
  Put(*files, "A", "1 a\n");
  files->WriteAll();
  ASSERT_TRUE(files->unsynced());
  FlushProbe seen;
  seen.files = files.get();
  probe = &seen;
  {
    // While A's file is being flushed, a line of B closes it for the bound.
    trq_test::ScopedPiece piece(trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::sync_data,
                                [](trqlogd::os::Handle file) {
                                  if (probe->calls++ == 0) {
                                    Put(*probe->files, "B", "2 b\n");
                                    probe->files->WriteAll();
                                    probe->open_during = probe->test->OpenLogs();
                                  }
                                  probe->synced = trqlogd::os::real_file_pieces().sync_data(file);
                                  return probe->synced;
                                });
    seen.test = this;
    files->BeginFlush();
    EXPECT_TRUE(files->SyncNext());
    EXPECT_TRUE(seen.synced) << "the file being flushed was closed under the flush";
    if (kCanListOpenFiles) {
      EXPECT_EQ(seen.open_during, "A B ");
    }
    EXPECT_FALSE(files->SyncNext());  // B was written after the flush began
    if (kCanListOpenFiles) {
      EXPECT_EQ(OpenLogs(), "B ");
    }
    files->BeginFlush();
    seen.synced = false;
    EXPECT_TRUE(files->SyncNext());
    EXPECT_TRUE(seen.synced);
    EXPECT_FALSE(files->SyncNext());
  }
  probe = nullptr;
  EXPECT_EQ(seen.calls, 2);
  // An open log's file is its own, not the flush's: B goes on in it.
  if (kCanListOpenFiles) {
    EXPECT_EQ(OpenLogs(), "B ");
  }
  Put(*files, "B", "3 b\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(Dir("B") + "/B1-20240310.log"), "2 b\r\n3 b\r\n");
  EXPECT_EQ(ReadFile(Dir("A") + "/A1-20240310.log"), "1 a\r\n");
}

}  // namespace
}  // namespace trqlogd_test
