// The service's file calls, by their contract in os/files.h: the same
// results and the same error numbers on both platforms, since the log files'
// code decides by them (a missing directory is made, a taken name is skipped).
#include "os/files.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_directory.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::os::FileHandle;
namespace os = trqlogd::os;

TEST(FilesTest, RootOfAPath) {
  struct Case {
    const char* path;
    size_t posix, windows;
  } cases[] = {
      {"/var/log", 1, 1},
      {"relative/dir", 0, 0},
      {"", 0, 0},
      {"C:/logs", 0, 3},
      {"C:\\logs", 0, 3},
      {"c:", 0, 2},
      {"C:logs", 0, 2},
      {"//server/share/x", 1, 15},
      {"\\\\server\\share\\x", 0, 15},
      {"//server/share", 1, 14},
      {"\\logs", 0, 1},
  };
  for (const Case& c : cases) {
#if defined(_WIN32)
    EXPECT_EQ(os::RootLength(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(os::RootLength(c.path), c.posix) << c.path;
#endif
  }
  EXPECT_TRUE(os::IsSeparator('/'));
#if defined(_WIN32)
  EXPECT_TRUE(os::IsSeparator('\\'));
#else
  EXPECT_FALSE(os::IsSeparator('\\'));
#endif
}

TEST(FilesTest, LogDirectoryIsMadeAsMkdirP) {
  TempDir temp;
  std::string why;
  // Both separators where the platform takes both.
  std::string sep =
#if defined(_WIN32)
      "\\";
#else
      "/";
#endif
  // On Windows this path mixes both separators, so the components must be split at either one.
  FileHandle dir(trqlogd::OpenLogDirectory(temp.native() + "/a" + sep + "b/c", &why));
  ASSERT_TRUE(dir.valid()) << why;
  EXPECT_TRUE(trq_test::fs::is_directory(temp.path() / "a" / "b" / "c"));
  // Again, when it is there.
  FileHandle again(trqlogd::OpenLogDirectory(temp.native() + "/a/b/c", &why));
  EXPECT_TRUE(again.valid()) << why;
  // A file in the way is named.
  WriteFile(temp.native() + "/file", "x");
  // The blocked component is in the middle of the path here, so the message must name the file
  // itself, whatever else it says.
  FileHandle blocked(trqlogd::OpenLogDirectory(temp.native() + "/file/d", &why));
  EXPECT_FALSE(blocked.valid());
  EXPECT_NE(why.find(temp.native() + "/file"), std::string::npos) << why;
  FileHandle not_dir(trqlogd::OpenLogDirectory(temp.native() + "/file", &why));
  EXPECT_FALSE(not_dir.valid());
  // An exact match, though the string still held the message of the failure before: the text must
  // be replaced, not appended to.
  EXPECT_EQ(why, temp.native() + "/file is not a directory");
}

// The log directories and the state directory are made by one walk: a link
// in the part that exists is followed, as the path is configured, but from
// the first directory made on, a link in the path is refused, so that
// nothing is made through one (here reached past a made directory by "..",
// where a link swapped in for a directory just made would be met).
TEST(FilesTest, DirectoriesAreMadeWithoutFollowingALinkPastTheFirstMade) {
  const struct {
    const char* name;
    bool (*make)(const std::string& path, std::string* why);
  } makers[] = {
      {"log directory", [](const std::string& path,
                           std::string* why) { return FileHandle(trqlogd::OpenLogDirectory(path, why)).valid(); }},
      {"state directory", os::MakeDirectories},
  };
  const struct Case {
    const char* path;
    bool made;
    const char* absent;     // what must not have been made, or null
    const char* why_names;  // what the failure names, or null
    bool links;             // the case needs the fixture's links
  } cases[] = {
      {"new/deeper", true, nullptr, nullptr, false},
      {"real", true, nullptr, nullptr, false},
      {"file/sub", false, nullptr, "file", false},
      {"to_real/sub", true, nullptr, nullptr, true},  // followed: the link is there already
      {"dangling/sub", false, "nowhere", "dangling", true},
      {"made/../to_real/sub", false, "real/sub", "to_real", true},
  };
  std::string no_links;  // why the link cases could not run
  for (const auto& maker : makers) {
    for (const Case& c : cases) {
      TempDir temp;
      trq_test::fs::create_directory(temp.path() / "real");
      WriteFile(temp.native() + "/file", "x");
      if (c.links) {
        std::error_code error;
        trq_test::fs::create_directory_symlink(temp.path() / "real", temp.path() / "to_real", error);
        if (!error) trq_test::fs::create_directory_symlink(temp.path() / "nowhere", temp.path() / "dangling", error);
        if (error) {
          no_links = error.message();
          continue;
        }
      }

      const std::string path = temp.native() + "/" + c.path;
      std::string why;
      EXPECT_EQ(maker.make(path, &why), c.made) << maker.name << ": " << c.path << ": " << why;
      if (c.made) {
        EXPECT_TRUE(trq_test::fs::is_directory(path)) << maker.name << ": " << c.path;
      }
      if (c.absent != nullptr) {
        EXPECT_FALSE(trq_test::fs::exists(temp.path() / c.absent)) << maker.name << ": " << c.path;
      }
      if (c.why_names != nullptr) {
        EXPECT_NE(why.find(c.why_names), std::string::npos) << maker.name << ": " << why;
      }
    }
  }
#if !defined(_WIN32)
  // The state directory is the service's own: none of what is made is open
  // to others.
  TempDir temp;
  std::string why;
  ASSERT_TRUE(os::MakeDirectories(temp.native() + "/state/forward", &why)) << why;
  for (const char* made : {"state", "state/forward"}) {
    const auto others = trq_test::fs::perms::group_all | trq_test::fs::perms::others_all;
    EXPECT_EQ(trq_test::fs::status(temp.path() / made).permissions() & others, trq_test::fs::perms::none) << made;
  }
#endif
  if (!no_links.empty()) GTEST_SKIP() << "the cases with links need symbolic links: " << no_links;
}

TEST(FilesTest, OpeningFilesGivesTheErrorsTheLogFilesDecideBy) {
  TempDir temp;
  temp.MakeDir("sub");
  temp.Write("old.log", "1 old\r\n");
  FileHandle dir(os::OpenDirectory(temp.native()));
  ASSERT_TRUE(dir.valid());
  struct Case {
    const char* name;
    os::OpenMode mode;
    int error;  // 0: opens
  } cases[] = {
      {"old.log", os::OpenMode::kRead, 0},
      {"old.log", os::OpenMode::kAppend, 0},
      {"old.log", os::OpenMode::kCreateNew, EEXIST},
      {"missing.log", os::OpenMode::kRead, ENOENT},
      {"missing.log", os::OpenMode::kAppend, ENOENT},
      {"sub", os::OpenMode::kCreateNew, EEXIST},
  };
  for (const Case& c : cases) {
    errno = 0;
    FileHandle file(os::OpenFile(dir.get(), c.name, c.mode));
    EXPECT_EQ(file.valid(), c.error == 0) << c.name << " " << static_cast<int>(c.mode);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.name << " " << static_cast<int>(c.mode);
    }
  }
  FileHandle sub(os::OpenSubdirectory(dir.get(), "sub"));
  EXPECT_TRUE(sub.valid());
  errno = 0;
  EXPECT_FALSE(FileHandle(os::OpenSubdirectory(dir.get(), "old.log")).valid());
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(FileHandle(os::OpenSubdirectory(dir.get(), "none")).valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(os::MakeDirectory(dir.get(), "made"));
  errno = 0;
  EXPECT_FALSE(os::MakeDirectory(dir.get(), "made"));
  EXPECT_EQ(errno, EEXIST);
}

TEST(FilesTest, WritesAppendReadsAtAnOffsetLeaveThePosition) {
  TempDir temp;
  FileHandle dir(os::OpenDirectory(temp.native()));
  ASSERT_TRUE(dir.valid());
  {
    FileHandle file(os::OpenFile(dir.get(), "a.log", os::OpenMode::kCreateNew));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(os::WriteAll(file.get(), "1 a\r\n", 5));
    // Another writer's bytes land in between: appending goes after them.
    WriteFile(temp.native() + "/a.log", "1 a\r\n2 b\r\n");
    ASSERT_TRUE(os::WriteAll(file.get(), "3 c\r\n", 5));
    EXPECT_TRUE(os::SyncData(file.get()));
    uint64_t size = 0;
    bool regular = false;
    ASSERT_TRUE(os::GetSize(file.get(), &size, &regular));
    EXPECT_EQ(size, 15u);
    EXPECT_TRUE(regular);
    ASSERT_TRUE(os::Truncate(file.get(), 10));
  }
  EXPECT_EQ(ReadFile(temp.native() + "/a.log"), "1 a\r\n2 b\r\n");
  FileHandle in(os::OpenFile(dir.get(), "a.log", os::OpenMode::kRead));
  char tail[2];
  ASSERT_EQ(os::ReadAt(in.get(), tail, 2, 8), 2);
  EXPECT_EQ(std::string(tail, 2), "\r\n");
  EXPECT_EQ(os::ReadAt(in.get(), tail, 2, 10), 0);  // at the end
  char all[32];
  ASSERT_EQ(os::Read(in.get(), all, sizeof all), 10);
  EXPECT_EQ(std::string(all, 10), "1 a\r\n2 b\r\n");
  EXPECT_EQ(os::Read(in.get(), all, sizeof all), 0);
}

TEST(FilesTest, RenameReplacesAndTheListingHoldsTheWantedFilesOnly) {
  TempDir temp;
  temp.Write("ALM1.log", "old");
  temp.Write(".ALM1.log.rewrite", "new content");
  temp.Write("OTHER.log", "x");
  temp.MakeDir("ALM2.log");  // a directory by a file's name
  FileHandle dir(os::OpenDirectory(temp.native()));
  ASSERT_TRUE(dir.valid());
  ASSERT_TRUE(os::RenameReplacing(dir.get(), ".ALM1.log.rewrite", "ALM1.log"));
  EXPECT_EQ(ReadFile(temp.native() + "/ALM1.log"), "new content");
  std::vector<os::DirEntry> entries;
  ASSERT_TRUE(os::ListDirectory(
      dir.get(), [](const std::string& name) { return name.compare(0, 3, "ALM") == 0; }, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "ALM1.log");
  EXPECT_EQ(entries[0].size, 11u);
  EXPECT_FALSE(entries[0].link);
  EXPECT_TRUE(os::RemoveFile(dir.get(), "ALM1.log"));
  errno = 0;
  EXPECT_FALSE(os::RemoveFile(dir.get(), "ALM1.log"));
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::string> left = ListDir(temp.native());
  EXPECT_EQ(left, (std::vector<std::string>{"ALM2.log", "OTHER.log"}));
}

}  // namespace
}  // namespace trqlogd_test
