// The shared test helpers that other tests' verdicts rest on: the countdown
// fails exactly the calls it is armed for, a piece swap works on any table
// and puts back what it replaced, and a temporary directory goes away with
// everything in it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "countdown.h"
#include "os_pieces.h"
#include "temp_dir.h"

namespace trq_test {
namespace {

TEST(Countdown, FailsTheCallsItIsArmedFor) {
  enum Mode { kNever, kOnceAt, kFrom };
  struct Case {
    Mode mode;
    int n;
    std::vector<bool> fails;  // calls 1, 2, ...
  };
  const Case cases[] = {
      {kNever, 0, {false, false, false, false}}, {kOnceAt, 1, {true, false, false, false}},
      {kOnceAt, 3, {false, false, true, false}}, {kFrom, 1, {true, true, true, true}},
      {kFrom, 3, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    Countdown countdown;
    countdown.Reset();
    if (c.mode == kOnceAt) countdown.FailOnceAt(c.n);
    if (c.mode == kFrom) countdown.FailFrom(c.n);
    for (size_t call = 0; call < c.fails.size(); ++call) {
      EXPECT_EQ(countdown.Fails(), c.fails[call]) << "mode " << c.mode << " n " << c.n << " call " << call + 1;
    }
    EXPECT_EQ(countdown.calls(), static_cast<int>(c.fails.size()));
  }
}

TEST(Countdown, ResetStartsTheCountAgainAndDisarms) {
  Countdown countdown;
  countdown.FailOnceAt(2);
  EXPECT_FALSE(countdown.Fails());
  countdown.Reset();
  EXPECT_EQ(countdown.calls(), 0);
  EXPECT_FALSE(countdown.Fails());
  EXPECT_FALSE(countdown.Fails());
}

struct Table {
  int (*first)(int);
  int (*second)(int);
};
int Real(int v) { return v; }
int Doubled(int v) { return 2 * v; }
int Negated(int v) { return -v; }

TEST(ScopedPiece, SwapsOneEntryOfAnyTableAndPutsItBack) {
  Table table{&Real, &Real};
  {
    ScopedPiece outer(table, &Table::first, &Doubled);
    EXPECT_EQ(table.first(3), 6);
    EXPECT_EQ(table.second(3), 3);
    {
      ScopedPiece inner(table, &Table::first, &Negated);
      EXPECT_EQ(table.first(3), -3);
    }
    EXPECT_EQ(table.first(3), 6);
  }
  EXPECT_EQ(table.first, &Real);
  EXPECT_EQ(table.second, &Real);
}

TEST(TempDir, GoesAwayWithEverythingInIt) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    dir.MakeDir("a/b");
    dir.Write("a/b/file", "bytes");
    EXPECT_EQ(dir.Read("a/b/file"), "bytes");
    EXPECT_EQ(ListDir(dir.native() + "/a"), std::vector<std::string>{"b"});
#if !defined(_WIN32)
    // A test that takes rights away from a directory of its own.
    fs::permissions(dir.path() / "a", fs::perms::owner_read | fs::perms::owner_exec);
#endif
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, EachIsNew) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
}  // namespace trq_test
