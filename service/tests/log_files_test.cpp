// The log files: stored line form, names, rollover by size and date,
// continuing after a restart, retention, the fallback directory, delete and
// replace, with and without the rewriter.
#include "log_files.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "TRQCommon.h"
#include "local_noon.h"
#include "log_name.h"
#include "os/files.h"
#include "os/os.h"
#include "os_pieces.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::LogFiles;

TEST(StoredLineTest, LineFeedsBecomeCarriageReturnLineFeed) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"1 a\n", "1 a\r\n"},
      {"1 a", "1 a\r\n"},  // cut by the writer: gets its line end
      {"1 a\nb\n", "1 a\r\nb\r\n"},
      {"1 a\r\n", "1 a\r\n"},  // already a line end: not doubled
      {"1 a\rb\n", "1 a\rb\r\n"},
      {"\n", "\r\n"},
      {"", "\r\n"},
      {"\n\n", "\r\n\r\n"},
      // A continuation that would begin with a digit would be a second
      // record to the reader.
      {"1 a\n2018/04/05 10:24:44 +09:00,EVENT,forged\n", "1 a\r\n 2018/04/05 10:24:44 +09:00,EVENT,forged\r\n"},
      {"1 a\r\n2 b", "1 a\r\n 2 b\r\n"},
      {"1 a\n\n3", "1 a\r\n\r\n 3\r\n"},
      {"1 a\nx2", "1 a\r\nx2\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    trqlogd::AppendStoredLine(c.text.data(), c.text.size(), &out);
    EXPECT_EQ(out, c.stored) << c.text;
  }
}

TEST(LogFileNameTest, NameOfAGenerationAndDate) {
  EXPECT_EQ(trqlogd::LogFileName("ALM", 12, 20180405), "ALM12-20180405.log");
  EXPECT_EQ(trqlogd::LogFileName("ALM", 10001, 20240310), "ALM10001-20240310.log");
}

// The fixture resolves every log to <temp>/logs/<log>; `resolvable` and
// `root` let a test break that.
class LogFilesTest : public ::testing::Test {
 protected:
  LogFilesTest() {
    settings_.fallback_dir = temp_.native() + "/fallback";
    root_ = temp_.native() + "/logs";
  }

  std::unique_ptr<LogFiles> Make() {
    return std::make_unique<LogFiles>(settings_, stats_,
                                      [this](const std::string& log, std::string* dir, std::string* why) {
                                        if (!resolvable_) {
                                          *why = "not configured";
                                          return false;
                                        }
                                        *dir = root_ + "/" + log;
                                        return true;
                                      });
  }

  static void Put(LogFiles& files, const std::string& log, const std::string& text) {
    files.PutLine(log, text.data(), text.size());
  }

  std::string Dir(const std::string& log) const { return root_ + "/" + log; }
  std::string Read(const std::string& log, const std::string& file) const { return ReadFile(Dir(log) + "/" + file); }

  // Local noon of a day of March 2024.
  static time_t Noon(int day) { return trq_test::LocalNoon(2024, 3, day); }

  TempDir temp_;
  trqlogd::Settings settings_;
  trqlogd::Stats stats_;
  std::string root_;
  bool resolvable_ = true;
};

TEST_F(LogFilesTest, LinesGoToGenerationOneOfToday) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 first\n");
  Put(*files, "ALM", "2 second");
  Put(*files, "SYS", "3 other log\n");
  files->WriteAll();
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 first\r\n2 second\r\n");
  EXPECT_EQ(Read("SYS", "SYS1-20240310.log"), "3 other log\r\n");
  EXPECT_EQ(stats_.lines, 3u);
  EXPECT_EQ(stats_.bytes, 9u + 10u + 13u);
}

// Windows' file systems ignore case: "case" and "CASE" name one directory
// and one set of files there, so they are one log, whose files take the
// spelling seen first, and its lines stay in the order they came. Elsewhere
// they are two directories and two logs.
TEST_F(LogFilesTest, NamesThatDifferInCaseAreOneLogWhereTheFileSystemIgnoresCase) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "case", "1 first\n");
  Put(*files, "CASE", "2 second\n");
  Put(*files, "Case", "3 third\n");
  Put(*files, "case", "4 fourth\n");
  files->WriteAll();
#if defined(_WIN32)
  EXPECT_EQ(ListDir(Dir("case")), std::vector<std::string>{"case1-20240310.log"});
  EXPECT_EQ(Read("case", "case1-20240310.log"), "1 first\r\n2 second\r\n3 third\r\n4 fourth\r\n");
#else
  EXPECT_EQ(Read("case", "case1-20240310.log"), "1 first\r\n4 fourth\r\n");
  EXPECT_EQ(Read("CASE", "CASE1-20240310.log"), "2 second\r\n");
  EXPECT_EQ(Read("Case", "Case1-20240310.log"), "3 third\r\n");
#endif
}

// Beyond ASCII too, on Windows: after a restart under another spelling, the
// files there are the log's (the reader's search finds them so), and its
// next file follows them rather than collide with one of them.
TEST_F(LogFilesTest, FilesOfAnotherSpellingBeyondAsciiAreTheLogsAfterARestart) {
#if !defined(_WIN32)
  GTEST_SKIP() << "off Windows names that differ in case are two logs";
#else
  // The names' bytes in the ANSI code page, as clients send them.
  auto ansi = [](const std::u16string& wide) {
    char bytes[32];
    size_t length = trq::os::WideToAnsi(reinterpret_cast<const trq::os::Char*>(wide.data()), wide.size(), bytes,
                                        sizeof bytes);
    std::string name(bytes, length);
    return name.find('?') == std::string::npos ? name : std::string();
  };
  const std::string first = ansi(u"\u00C9T\u00C9"), then = ansi(u"\u00E9t\u00E9");
  if (first.empty() || then.empty()) GTEST_SKIP() << "the code page lacks \u00C9 or \u00E9";
  const std::string dir = root_ + "/one";
  auto make = [&] {
    return std::make_unique<LogFiles>(settings_, stats_, [&](const std::string&, std::string* to, std::string*) {
      *to = dir;
      return true;
    });
  };
  {
    auto files = make();
    for (int day : {10, 11, 12}) {
      files->SetTime(Noon(day));
      Put(*files, first, std::to_string(day) + " before the restart\n");
    }
  }
  auto files = make();
  files->SetTime(Noon(12));
  Put(*files, then, "13 after the restart\n");
  files->WriteAll();
  EXPECT_EQ(stats_.fallback_lines, 0u);
  const std::string was = trqlogd::LogNameForPath(first), is = trqlogd::LogNameForPath(then);  // UTF-8
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{was + "1-20240310.log", was + "2-20240311.log",
                                                    was + "3-20240312.log", is + "4-20240312.log"}));
#endif
}

TEST_F(LogFilesTest, SizeLimitStartsTheNextGenerationWithWholeLines) {
  settings_.max_file_size = 100;
  auto files = Make();
  files->SetTime(Noon(10));
  std::string line(38, 'x');  // 40 bytes stored
  for (int i = 0; i < 7; ++i) Put(*files, "ALM", std::to_string(i) + line.substr(1) + "\n");
  files->WriteAll();
  std::vector<std::string> names = ListDir(Dir("ALM"));
  ASSERT_EQ(names, (std::vector<std::string>{"ALM1-20240310.log", "ALM2-20240310.log", "ALM3-20240310.log",
                                             "ALM4-20240310.log"}));
  std::string all;
  for (const char* name : {"ALM1-20240310.log", "ALM2-20240310.log", "ALM3-20240310.log", "ALM4-20240310.log"}) {
    std::string content = Read("ALM", name);
    EXPECT_LE(content.size(), 100u) << name;
    EXPECT_EQ(content.size() % 40, 0u) << name;
    all += content;
  }
  EXPECT_EQ(all.size(), 7u * 40);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(all[i * 40], '0' + i);
}

TEST_F(LogFilesTest, LineLongerThanTheLimitStillGoesWhole) {
  settings_.max_file_size = 10;
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 a line longer than ten bytes\n");
  Put(*files, "ALM", "2 another one, also long\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 a line longer than ten bytes\r\n");
  EXPECT_EQ(Read("ALM", "ALM2-20240310.log"), "2 another one, also long\r\n");
}

TEST_F(LogFilesTest, DateChangeStartsTheNextGeneration) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 before midnight\n");
  files->SetTime(Noon(11));
  Put(*files, "ALM", "2 after midnight\n");
  files->WriteAll();
  EXPECT_EQ(ListDir(Dir("ALM")), (std::vector<std::string>{"ALM1-20240310.log", "ALM2-20240311.log"}));
  EXPECT_EQ(Read("ALM", "ALM2-20240311.log"), "2 after midnight\r\n");
}

TEST_F(LogFilesTest, ClockOffsetDatesTheFiles) {
  settings_.clock_offset = 86400;
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 x\n");
  files->WriteAll();
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240311.log"});
}

TEST_F(LogFilesTest, RestartGoesOnInTodaysNewestFile) {
  {
    auto files = Make();
    files->SetTime(Noon(10));
    Put(*files, "ALM", "1 first run\n");
  }
  {
    auto files = Make();
    files->SetTime(Noon(10));
    Put(*files, "ALM", "2 second run\n");
  }
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 first run\r\n2 second run\r\n");
}

TEST_F(LogFilesTest, RestartAfterAnUnfinishedLineStartsANewGeneration) {
  trq_test::fs::create_directories(root_);
  trq_test::fs::create_directories(Dir("ALM"));
  WriteFile(Dir("ALM") + "/ALM7-20240310.log", "1 whole\r\n2 cut");
  WriteFile(Dir("ALM") + "/ALM3-20240312.log", "1 older generation, later date\r\n");
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "3 new\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM7-20240310.log"), "1 whole\r\n2 cut");
  EXPECT_EQ(Read("ALM", "ALM8-20240310.log"), "3 new\r\n");
}

TEST_F(LogFilesTest, RetentionRemovesTheOldestFiles) {
  settings_.keep_files = 2;
  settings_.max_file_size = 5;
  auto files = Make();
  files->SetTime(Noon(10));
  for (int i = 1; i <= 5; ++i) Put(*files, "ALM", std::to_string(i) + " line\n");
  files->WriteAll();
  EXPECT_EQ(ListDir(Dir("ALM")), (std::vector<std::string>{"ALM4-20240310.log", "ALM5-20240310.log"}));
  EXPECT_EQ(Read("ALM", "ALM5-20240310.log"), "5 line\r\n");
}

TEST_F(LogFilesTest, UnresolvableDirectoryWritesToTheFallback) {
  resolvable_ = false;
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 kept\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/ALM/ALM1-20240310.log"), "1 kept\r\n");
  EXPECT_EQ(stats_.fallback_lines, 1u);
  EXPECT_EQ(stats_.dropped[static_cast<int>(trqlogd::Drop::kWriteFailed)], 0u);
}

TEST_F(LogFilesTest, UnwritableDirectoryWritesToTheFallback) {
  WriteFile(root_, "a file where the directory should be");
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 kept\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/ALM/ALM1-20240310.log"), "1 kept\r\n");
}

TEST_F(LogFilesTest, LinesAreCountedAsDroppedWhileNoDirectoryCanBeUsed) {
  resolvable_ = false;
  WriteFile(settings_.fallback_dir, "a file where the fallback directory should be");
  auto files = Make();
  files->SetTime(Noon(10));
  for (int i = 0; i < 3; ++i) Put(*files, "ALM", "1 lost\n");
  EXPECT_EQ(stats_.dropped[static_cast<int>(trqlogd::Drop::kWriteFailed)], 3u);
  // Once the fallback can be used again, the next attempt finds it.
  trq_test::fs::remove(settings_.fallback_dir);
  files->SetTime(Noon(10) + 60);
  Put(*files, "ALM", "2 kept\n");
  files->WriteAll();
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/ALM/ALM1-20240310.log"), "2 kept\r\n");
}

TEST_F(LogFilesTest, DeleteRemovesEveryLineThatHoldsTheText) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 keep\n");
  Put(*files, "ALM", "2 drop me\n");
  Put(*files, "ALM", "3 keep\n");
  Put(*files, "ALM", "4 also drop me please\n");
  std::string text = "drop me\n";
  files->Delete("ALM", text.data(), text.size());
  Put(*files, "ALM", "5 after\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 keep\r\n3 keep\r\n5 after\r\n");
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});  // no temporary left
}

TEST_F(LogFilesTest, RewriterKeepsTheOrderOfTheLinesAndRequestsThatCameDuringARewrite) {
  // As the service uses it: every call under `lock`, the rewrites on the
  // rewriter. While the lock is held here, the first rewrite cannot finish,
  // so everything after it comes during it.
  std::mutex lock;
  auto files = Make();
  files->SetTime(Noon(10));
  files->StartRewriter(&lock);
  std::string x = "x\n", b = "b\n", c = "c\n";
  {
    std::lock_guard<std::mutex> hold(lock);
    Put(*files, "ALM", "1 a x\n");
    files->Delete("ALM", x.data(), x.size());
    Put(*files, "ALM", "2 b x\n");  // after the delete: kept; before the replace: replaced
    files->Replace("ALM", b.data(), b.size(), c.data(), c.size());
    Put(*files, "ALM", "3 b\n");  // after the replace: as it came
    Put(*files, "OTHER", "1 other\n");
    files->WriteAll();
    // Another log's lines do not wait for the rewrite.
    EXPECT_EQ(Read("OTHER", "OTHER1-20240310.log"), "1 other\r\n");
  }
  files->StopRewriter();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "2 c x\r\n3 b\r\n");
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});
}

TEST_F(LogFilesTest, ReplacePutsTheNewTextInPlaceOfEveryOccurrence) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 aXa aXa\n");
  Put(*files, "ALM", "2 none\n");
  std::string from = "aXa\n", to = "b\n";
  files->Replace("ALM", from.data(), from.size(), to.data(), to.size());
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 b b\r\n2 none\r\n");
}

TEST_F(LogFilesTest, ReplaceNeverTurnsALineIntoAnotherRecord) {
  auto files = Make();
  files->SetTime(Noon(10));
  Put(*files, "ALM", "1 first\nX2 continued\n");
  std::string from = "X\n", to = "\n";
  files->Replace("ALM", from.data(), from.size(), to.data(), to.size());
  from = "first\n";
  to = "a\n3 forged\n";
  files->Replace("ALM", from.data(), from.size(), to.data(), to.size());
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 a\r\n 3 forged\r\n 2 continued\r\n");
}

TEST_F(LogFilesTest, DeleteAndReplaceWorkOnTheNewestFileOnly) {
  trq_test::fs::create_directories(root_);
  trq_test::fs::create_directories(Dir("ALM"));
  WriteFile(Dir("ALM") + "/ALM1-20240309.log", "1 old x\r\n");
  WriteFile(Dir("ALM") + "/ALM2-20240309.log", "1 new x\r\n2 y\r\n");
  auto files = Make();  // nothing written in this run
  files->SetTime(Noon(10));
  std::string text = "x\n";
  files->Delete("ALM", text.data(), text.size());
  EXPECT_EQ(Read("ALM", "ALM1-20240309.log"), "1 old x\r\n");
  EXPECT_EQ(Read("ALM", "ALM2-20240309.log"), "2 y\r\n");
}

TEST_F(LogFilesTest, RewriteThatWouldPassTheSizeLimitIsRefusedWhole) {
  settings_.max_file_size = 1000;
  auto files = Make();
  files->SetTime(Noon(10));
  for (int i = 0; i < 10; ++i) Put(*files, "ALM", std::to_string(i) + " a a a a\n");
  files->WriteAll();
  const std::string before = Read("ALM", "ALM1-20240310.log");
  std::string from = "a\n", to = std::string(30, 'b') + "\n";  // 120 bytes become 1,200
  files->Replace("ALM", from.data(), from.size(), to.data(), to.size());
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), before);
  EXPECT_EQ(stats_.rewrites_refused_size, 1u);
  // One that stays within the limit is carried out, and lines go on after it.
  to = std::string(20, 'b') + "\n";
  files->Replace("ALM", from.data(), from.size(), to.data(), to.size());
  Put(*files, "ALM", "x after\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log").size(), before.size() + 10 * 4 * 19 + 9);
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});  // no temporary left
  EXPECT_EQ(stats_.rewrites_refused_size, 1u);
}

TEST_F(LogFilesTest, EmptyTextAndMissingFileChangeNothing) {
  auto files = Make();
  files->SetTime(Noon(10));
  std::string empty = "\n", text = "x\n";
  files->Delete("NONE", text.data(), text.size());
  EXPECT_EQ(stats_.dropped[static_cast<int>(trqlogd::Drop::kNoFile)], 1u);
  Put(*files, "ALM", "1 x\n");
  files->Delete("ALM", empty.data(), empty.size());
  files->Replace("ALM", empty.data(), empty.size(), text.data(), text.size());
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 x\r\n");
  EXPECT_EQ(stats_.dropped[static_cast<int>(trqlogd::Drop::kEmptyPattern)], 2u);
}

// A delete or replace writes the new content beside the log file and renames
// it over the file. Windows refuses that rename while a reader has the file
// mapped; the rewrite then waits for the reader, and gives up after a bound
// with the file and every line kept.
class RewriteWhileHeldTest : public LogFilesTest {
 protected:
  // What the rename piece saw; the piece is a plain function.
  struct Seen {
    std::atomic<int> calls{0}, refusals{0};
    TRQLogPointer* cursor = nullptr;  // closed at the first refusal
  };
  static Seen* seen;

  // The log's file with a line to keep and one to delete.
  std::unique_ptr<LogFiles> MakeWritten() {
    auto files = Make();
    files->SetTime(Noon(10));
    Put(*files, "ALM", "1 keep\n");
    Put(*files, "ALM", "2 drop\n");
    files->WriteAll();
    return files;
  }
  // Under `lock`, as the service does: the delete, and a line that comes
  // while the rewrite runs.
  static void DeleteDropThenPut(LogFiles& files, std::mutex& lock) {
    std::lock_guard<std::mutex> hold(lock);
    std::string text = "drop\n";
    files.Delete("ALM", text.data(), text.size());
    Put(files, "ALM", "3 after\n");
    files.WriteAll();
  }
};
RewriteWhileHeldTest::Seen* RewriteWhileHeldTest::seen = nullptr;

TEST_F(RewriteWhileHeldTest, ReaderOpensTheFileWhileItIsWrittenAndTheRewriteWaitsForIt) {
  std::mutex lock;
  auto files = MakeWritten();
  // The application's cursor maps the file that the service holds open.
  TRQLogPointer cursor;
  ASSERT_EQ(TRQOpenLogDirect2(TRQ_TEXT("TESVOR"), TRQ_TEXT("ALM"),
                              (trq_test::PathText(Dir("ALM")) + TRQ_TEXT("/")).c_str(), &cursor),
            0u);
  TRQ_WCHAR line[64];
  unsigned int length = 64;
  ASSERT_EQ(TRQGetLog(&cursor, line, &length), 0u);
  EXPECT_EQ(trq_test::Text(line, length), TRQ_TEXT("1 keep"));
  // The service appends while the file is mapped.
  Put(*files, "ALM", "2 drop too\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 keep\r\n2 drop\r\n2 drop too\r\n");

  Seen observed;
  observed.cursor = &cursor;
  seen = &observed;
  {
    trq_test::ScopedPiece piece(trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::rename_replacing,
                                [](trqlogd::os::Handle dir, const std::string& from, const std::string& to) {
                                  ++seen->calls;
                                  bool done = trqlogd::os::real_file_pieces().rename_replacing(dir, from, to);
                                  if (!done && seen->refusals++ == 0) TRQCloseLog(seen->cursor);
                                  return done;
                                });
    files->StartRewriter(&lock);
    DeleteDropThenPut(*files, lock);
    files->StopRewriter();
  }
  seen = nullptr;
  if (observed.refusals == 0) {
    EXPECT_EQ(TRQCloseLog(&cursor), 0u);
  } else {
    // Refused while mapped, done once the view was gone.
    EXPECT_TRUE(trqlogd::os::MayBeInUse(EBUSY) || trqlogd::os::MayBeInUse(EACCES));
    EXPECT_EQ(observed.calls, observed.refusals + 1);
  }
  RecordProperty("refusals_while_mapped", observed.refusals.load());
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 keep\r\n3 after\r\n");
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});
  EXPECT_EQ(stats_.rewrites_refused_in_use, 0u);
}

TEST_F(RewriteWhileHeldTest, RefusedPastTheBoundLeavesTheFileAndKeepsEveryLineInOrder) {
  std::mutex lock;
  auto files = MakeWritten();
  Seen observed;
  seen = &observed;
  {
    // The refusal of a file held by another process, as the Windows side
    // reports it.
    trq_test::ScopedPiece piece(trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::rename_replacing,
                                [](trqlogd::os::Handle, const std::string&, const std::string&) {
                                  ++seen->calls;
                                  errno = EBUSY;
                                  return false;
                                });
    files->StartRewriter(&lock);
    DeleteDropThenPut(*files, lock);
    files->StopRewriter();
  }
  seen = nullptr;
  bool retried = trqlogd::os::MayBeInUse(EBUSY);  // Windows: yes; POSIX never refuses so
  if (retried) {
    EXPECT_GT(observed.calls, 1);
  } else {
    EXPECT_EQ(observed.calls, 1);
  }
  EXPECT_EQ(stats_.rewrites_refused_in_use, retried ? 1u : 0u);
  // The file as it was, the line that came meanwhile after it, no
  // temporary left, and the log goes on in the same file.
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 keep\r\n2 drop\r\n3 after\r\n");
  EXPECT_EQ(ListDir(Dir("ALM")), std::vector<std::string>{"ALM1-20240310.log"});
  Put(*files, "ALM", "4 later\n");
  files->WriteAll();
  EXPECT_EQ(Read("ALM", "ALM1-20240310.log"), "1 keep\r\n2 drop\r\n3 after\r\n4 later\r\n");
}

}  // namespace
}  // namespace trqlogd_test
