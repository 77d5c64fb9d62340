// Retention: the choice of the files that go (sizes, ages, the free-space
// floor, the newest file of a set, a collector's grace and the floor over
// it), and LogFiles carrying it out between new files and before a line
// would be dropped for a full disk.
#include "retention.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "local_noon.h"
#include "log_files.h"
#include "os/files.h"
#include "os_pieces.h"
#include "temp_dir.h"

namespace trqlogd_test {
namespace {

using trqlogd::RemovalReason;

// A file of a made-up set: its size and the time of its last write.
struct MadeFile {
  uint64_t size;
  int64_t modified;
};

trqlogd::RetentionSet MakeSet(const std::string& log, uint64_t volume, const std::vector<MadeFile>& files) {
  trqlogd::RetentionSet set;
  set.log = log;
  set.dir = "/logs/" + log;
  set.volume = volume;
  int32_t generation = 0;
  for (const MadeFile& f : files) {
    trqlogd::LogFileEntry e{};
    e.generation = ++generation;
    e.name = log + std::to_string(generation);
    e.size = f.size;
    e.modified = f.modified;
    set.files.push_back(e);
  }
  return set;
}

TEST(RetentionDecisionTest, ChoosesTheOldestFilesThatTheBoundsName) {
  struct Case {
    const char* what;
    trqlogd::Settings bounds;
    std::vector<trqlogd::RetentionSet> sets;
    std::vector<trqlogd::RetentionVolume> volumes;
    std::set<std::string> held;       // refused unless for the floor
    std::set<std::string> never;      // refused even for the floor
    std::vector<std::string> chosen;  // "<file>:<reason>", in the order of removal
  };
  auto bounds = [](unsigned keep_files, uint64_t log_size, uint64_t total_size, uint64_t age_s) {
    trqlogd::Settings s;
    s.keep_files = keep_files;
    s.max_log_size = log_size;
    s.max_total_size = total_size;
    s.max_age_s = age_s;
    return s;
  };
  const std::vector<MadeFile> three = {{100, 10}, {100, 20}, {100, 30}};
  const int64_t now = 10000;
  const Case cases[] = {
      {"no bound", bounds(0, 0, 0, 0), {MakeSet("A", 1, three)}, {}, {}, {}, {}},
      {"count", bounds(1, 0, 0, 0), {MakeSet("A", 1, three)}, {}, {}, {}, {"A1:count", "A2:count"}},
      {"count of one file", bounds(1, 0, 0, 0), {MakeSet("A", 1, {{100, 10}})}, {}, {}, {}, {}},
      {"log size: as many as the bound needs", bounds(0, 250, 0, 0), {MakeSet("A", 1, three)}, {}, {}, {}, {"A1:size"}},
      {"log size: never the newest", bounds(0, 50, 0, 0), {MakeSet("A", 1, three)}, {}, {}, {}, {"A1:size", "A2:size"}},
      {"log size: each set on its own",
       bounds(0, 150, 0, 0),
       {MakeSet("A", 1, three), MakeSet("B", 1, {{100, 5}})},
       {},
       {},
       {},
       {"A1:size", "A2:size"}},
      {"age, the newest kept however old",
       bounds(0, 0, 0, 1000),
       {MakeSet("A", 1, {{100, 9500}, {100, 8000}}), MakeSet("B", 1, {{100, 100}, {100, 200}})},
       {},
       {},
       {},
       {"B1:age"}},
      {"total: oldest first across sets",
       bounds(0, 0, 150, 0),
       {MakeSet("A", 1, {{100, 1}, {100, 4}}), MakeSet("B", 1, {{100, 2}, {100, 3}})},
       {},
       {},
       {},
       {"A1:size", "B1:size"}},
      // A set's own order wins over its files' times: B2 was touched before
      // B1, yet B1 goes first, and A1 (older than both) before them.
      {"total: a set's order kept",
       bounds(0, 0, 300, 0),
       {MakeSet("A", 1, {{100, 20}, {100, 90}}), MakeSet("B", 1, {{100, 50}, {100, 10}, {100, 60}})},
       {},
       {},
       {},
       {"A1:size", "B1:size"}},
      {"the count first, then the size, then the age",
       bounds(3, 250, 0, 1000),
       {MakeSet("A", 1, {{100, 1}, {100, 9999}, {100, 100}, {100, 9999}, {100, 9999}})},
       {},
       {},
       {},
       {"A1:count", "A2:count", "A3:size"}},
      // Within its grace a file a collector has not got stays, and no newer
      // one goes in its place.
      {"held within the grace", bounds(0, 250, 0, 0), {MakeSet("A", 1, three)}, {}, {"A1"}, {}, {}},
      {"held: the others of the bound go", bounds(1, 0, 0, 0), {MakeSet("A", 1, three)}, {}, {"A1"}, {}, {"A2:count"}},
      {"floor: the oldest until it is kept",
       bounds(0, 0, 0, 0),
       {MakeSet("A", 1, three)},
       {{1, 50, 200}},
       {},
       {},
       {"A1:floor", "A2:floor"}},
      {"floor: reached, nothing goes", bounds(0, 0, 0, 0), {MakeSet("A", 1, three)}, {{1, 200, 200}}, {}, {}, {}},
      {"floor over the grace", bounds(0, 0, 0, 0), {MakeSet("A", 1, three)}, {{1, 50, 100}}, {"A1"}, {}, {"A1:floor"}},
      {"floor: the next one for a file that may never go",
       bounds(0, 0, 0, 0),
       {MakeSet("A", 1, three)},
       {{1, 50, 100}},
       {},
       {"A1"},
       {"A2:floor"}},
      {"floor: what the other bounds freed counts",
       bounds(2, 0, 0, 0),
       {MakeSet("A", 1, three)},
       {{1, 50, 150}},
       {},
       {},
       {"A1:count"}},
      {"floor: only its own file system",
       bounds(0, 0, 0, 0),
       {MakeSet("A", 1, {{100, 50}, {100, 60}}), MakeSet("B", 2, {{100, 10}, {100, 20}})},
       {{1, 0, 10}, {2, 1000, 10}},
       {},
       {},
       {"A1:floor"}},
      {"floor: the newest files stay though it is not kept",
       bounds(0, 0, 0, 0),
       {MakeSet("A", 1, {{100, 1}}), MakeSet("B", 1, {{100, 2}})},
       {{1, 0, 1000}},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked_for_floor;
    auto may_remove = [&](const trqlogd::RetentionSet&, const trqlogd::LogFileEntry& file, bool floor) {
      if (c.never.count(file.name) != 0) return false;
      return floor || c.held.count(file.name) == 0;
    };
    std::vector<std::string> chosen;
    for (const trqlogd::RetentionRemoval& r : trqlogd::ChooseRemovals(c.bounds, c.sets, c.volumes, now, may_remove)) {
      chosen.push_back(c.sets[r.set].files[r.file].name + ":" + trqlogd::RemovalReasonName(r.reason));
    }
    EXPECT_EQ(chosen, c.chosen) << c.what;
  }
}

TEST(RetentionDecisionTest, FloorOfBytesOrOfAShare) {
  trqlogd::Settings s;
  EXPECT_EQ(trqlogd::FreeSpaceFloor(s, 1000000), 0u);
  s.keep_free = 4096;
  EXPECT_EQ(trqlogd::FreeSpaceFloor(s, 1000000), 4096u);
  s.keep_free = 0;
  s.keep_free_percent = 10;
  EXPECT_EQ(trqlogd::FreeSpaceFloor(s, 1000000), 100000u);
  // A file system of terabytes does not overflow.
  EXPECT_EQ(trqlogd::FreeSpaceFloor(s, 1ull << 50), (1ull << 50) / 100 * 10);
}

// The free space the files see, set by the test; one file system.
uint64_t g_free = UINT64_MAX;
int g_full_writes = 0;  // writes still to fail for want of space

bool FakeSpace(trqlogd::os::Handle, trqlogd::os::Space* space) {
  space->free = g_free;
  space->total = 1ull << 40;
  space->volume = 7;
  return true;
}

bool FullOnce(trqlogd::os::Handle file, const char* data, size_t size) {
  if (g_full_writes > 0) {
    --g_full_writes;
    errno = ENOSPC;
    return false;
  }
  return trqlogd::os::real_file_pieces().write_all(file, data, size);
}

bool RemoveRefused(trqlogd::os::Handle, const std::string&) {
  errno = EACCES;
  return false;
}

// Refuses files it holds unless for the floor, and notes what the floor
// took anyway.
class HoldingObserver : public trqlogd::FileObserver {
 public:
  void NoteLog(const std::string&, const std::string&) override {}
  bool MayRemove(const std::string&, const std::string&, const std::string& file, int32_t, int32_t,
                 bool floor) override {
    if (held.count(file) == 0) return true;
    if (floor) taken_for_floor.push_back(file);
    return floor;
  }
  std::set<std::string> held;
  std::vector<std::string> taken_for_floor;
};

class LogFilesRetentionTest : public ::testing::Test {
 protected:
  LogFilesRetentionTest() {
    settings_.fallback_dir = temp_.native() + "/fallback";
    settings_.max_file_size = 10;  // a file a line
    g_free = UINT64_MAX;
    g_full_writes = 0;
  }

  // Logs resolve to <temp>/logs/<log>, but those in `unresolvable_`.
  std::unique_ptr<trqlogd::LogFiles> Make() {
    auto files = std::make_unique<trqlogd::LogFiles>(
        settings_, stats_, [this](const std::string& log, std::string* dir, std::string* why) {
          if (unresolvable_.count(log) != 0) {
            *why = "not configured";
            return false;
          }
          *dir = Dir(log);
          return true;
        });
    files->SetObserver(&observer_);
    files->SetTime(trq_test::LocalNoon(2024, 3, 10));
    return files;
  }

  // Lines "<from> line" to "<to> line" of `log`, each in a file of its own.
  static void PutLines(trqlogd::LogFiles& files, int from, int to, const std::string& log = "ALM") {
    for (int i = from; i <= to; ++i) {
      std::string text = std::to_string(i) + " line\n";
      files.PutLine(log, text.data(), text.size());
      files.WriteAll();
    }
  }

  std::string Dir(const std::string& log = "ALM") const { return temp_.native() + "/logs/" + log; }
  // Generation `g` of `log` on the fixture's day.
  static std::string File(int g, const std::string& log = "ALM") { return log + std::to_string(g) + "-20240310.log"; }
  static std::vector<std::string> Files(std::initializer_list<int> generations, const std::string& log = "ALM") {
    std::vector<std::string> out;
    for (int g : generations) out.push_back(File(g, log));
    return out;
  }
  // Makes the last write of `path` `age` older than now.
  static void Age(const std::string& path, std::chrono::hours age) {
    namespace fs = std::filesystem;
    fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - age);
  }

  uint64_t Removed(RemovalReason reason) const { return stats_.retention_removed[static_cast<int>(reason)]; }
  uint64_t WriteFailed() const { return stats_.dropped[static_cast<int>(trqlogd::Drop::kWriteFailed)]; }

  TempDir temp_;
  trqlogd::Settings settings_;
  trqlogd::Stats stats_;
  HoldingObserver observer_;
  std::set<std::string> unresolvable_;
  trq_test::ScopedPiece<trqlogd::os::FilePieces, bool (*)(trqlogd::os::Handle, trqlogd::os::Space*)> space_{
      trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::get_space, &FakeSpace};
  trq_test::ScopedPiece<trqlogd::os::FilePieces, bool (*)(trqlogd::os::Handle, const char*, size_t)> write_{
      trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::write_all, &FullOnce};
};

// A write that finds the disk full makes room under the floor and goes
// where it was going: the oldest files go first, even one a collector has
// not got; nothing goes to the fallback and no line is dropped.
TEST_F(LogFilesRetentionTest, FullDiskRemovesTheOldestFilesAndTheLineGoesWhereItWasGoing) {
  settings_.keep_free = 16;  // two files of "n line\r\n" (8 bytes)
  observer_.held = {File(1)};
  auto files = Make();
  PutLines(*files, 1, 4);
  ASSERT_EQ(ListDir(Dir()), Files({1, 2, 3, 4}));
  g_full_writes = 1;
  PutLines(*files, 5, 5);
  EXPECT_EQ(ListDir(Dir()), Files({3, 4, 5}));
  EXPECT_EQ(ReadFile(Dir() + "/" + File(5)), "5 line\r\n");
  EXPECT_EQ(observer_.taken_for_floor, std::vector<std::string>{File(1)});
  EXPECT_EQ(Removed(RemovalReason::kFloor), 2u);
  EXPECT_EQ(stats_.retention_removed_bytes, 16u);
  EXPECT_EQ(stats_.fallback_lines, 0u);
  EXPECT_EQ(WriteFailed(), 0u);
  EXPECT_TRUE(ListDir(settings_.fallback_dir + "/ALM").empty());
}

// A removal that fails is said and counted once per file, however often
// retention chooses it again; the write that needed the room goes to the
// fallback as without a floor, and no line is lost.
TEST_F(LogFilesRetentionTest, FailedRemovalsAreSaidOnceAndTheLineGoesToTheFallback) {
  settings_.keep_free = 16;
  auto files = Make();
  PutLines(*files, 1, 4);
  trq_test::ScopedPiece<trqlogd::os::FilePieces, bool (*)(trqlogd::os::Handle, const std::string&)> refuse(
      trqlogd::os::file_pieces(), &trqlogd::os::FilePieces::remove_file, &RemoveRefused);
  testing::internal::CaptureStderr();
  g_full_writes = 1;
  PutLines(*files, 5, 5);
  g_free = 0;
  files->SetTime(trq_test::LocalNoon(2024, 3, 10) + 60);
  files->RetainIfDue();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ListDir(Dir()), Files({1, 2, 3, 4, 5}));
  EXPECT_EQ(stats_.retention_remove_failures, 2u);
  for (int g : {1, 2}) {
    const std::string name = Dir() + "/" + File(g);
    size_t first = said.find("cannot remove old log file " + name);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("cannot remove old log file " + name, first + 1), std::string::npos) << said;
  }
  EXPECT_EQ(Removed(RemovalReason::kFloor), 0u);
  EXPECT_EQ(stats_.fallback_lines, 1u);
  EXPECT_EQ(WriteFailed(), 0u);
  EXPECT_EQ(ReadFile(settings_.fallback_dir + "/ALM/" + File(1)), "5 line\r\n");
}

// Without a floor a full disk removes nothing: the lines go to the fallback
// as they always did (the new file they found full stays, empty).
TEST_F(LogFilesRetentionTest, FullDiskWithoutAFloorRemovesNothing) {
  settings_.max_age_s = 86400;
  auto files = Make();
  PutLines(*files, 1, 3);
  g_full_writes = 1;
  PutLines(*files, 4, 4);
  EXPECT_EQ(ListDir(Dir()), Files({1, 2, 3, 4}));
  EXPECT_EQ(ReadFile(Dir() + "/" + File(4)), "");
  EXPECT_EQ(stats_.fallback_lines, 1u);
  EXPECT_EQ(WriteFailed(), 0u);
}

// Between new files the timer looks at the ages, the log's size and the free
// space: the files past a bound go, never the file being written, and a
// file a collector has not got stays within its grace unless for the floor.
TEST_F(LogFilesRetentionTest, TimerRemovesByAgeSizeAndFloorButNeverTheFileBeingWritten) {
  settings_.max_age_s = 86400;
  settings_.max_log_size = 24;  // three files
  settings_.keep_free = 8;
  observer_.held = {File(2)};
  auto files = Make();
  PutLines(*files, 1, 5);
  // Past the log's size: 1 goes (when 5 starts), 2 is held and stays, and
  // no newer file goes in its place. By the files' clock (in 2024) no file
  // is old yet.
  files->RetainIfDue();
  EXPECT_EQ(ListDir(Dir()), Files({2, 3, 4, 5}));
  EXPECT_EQ(Removed(RemovalReason::kSize), 1u);
  // A day and more later by the files' clock: 3 and 4 are too old, and the
  // newest, as old, is written still. 2 is held.
  Age(Dir() + "/" + File(3), std::chrono::hours(30));
  Age(Dir() + "/" + File(4), std::chrono::hours(30));
  Age(Dir() + "/" + File(5), std::chrono::hours(30));
  files->SetTime(time(nullptr));
  files->RetainIfDue();
  EXPECT_EQ(ListDir(Dir()), Files({2, 5}));
  EXPECT_EQ(Removed(RemovalReason::kAge), 2u);
  // Not again within the timer's interval, then for the floor.
  g_free = 0;
  files->RetainIfDue();
  EXPECT_EQ(ListDir(Dir()), Files({2, 5}));
  files->SetTime(time(nullptr) + 10);
  files->RetainIfDue();
  EXPECT_EQ(ListDir(Dir()), Files({5}));
  EXPECT_EQ(Removed(RemovalReason::kFloor), 1u);
  EXPECT_EQ(observer_.taken_for_floor, std::vector<std::string>{File(2)});
  EXPECT_EQ(stats_.retention_removed_bytes, 4 * 8u);
}

// "Overall" is every file set written since the start, the fallback's
// included: the oldest of them go first, whichever log they are of.
TEST_F(LogFilesRetentionTest, TotalSizeSpansTheLogsAndTheFallback) {
  unresolvable_ = {"SYS"};
  auto files = Make();
  PutLines(*files, 1, 3, "SYS");
  PutLines(*files, 1, 3, "ALM");
  const std::string fallback = settings_.fallback_dir + "/SYS";
  Age(fallback + "/" + File(1, "SYS"), std::chrono::hours(50));
  Age(fallback + "/" + File(2, "SYS"), std::chrono::hours(40));
  Age(Dir("ALM") + "/" + File(1), std::chrono::hours(30));
  Age(fallback + "/" + File(3, "SYS"), std::chrono::hours(20));
  Age(Dir("ALM") + "/" + File(2), std::chrono::hours(10));
  settings_.max_total_size = 24;  // three files of the six
  files->RetainIfDue();
  EXPECT_EQ(ListDir(fallback), Files({3}, "SYS"));
  EXPECT_EQ(ListDir(Dir("ALM")), Files({2, 3}));
  EXPECT_EQ(Removed(RemovalReason::kSize), 3u);
}

}  // namespace
}  // namespace trqlogd_test
