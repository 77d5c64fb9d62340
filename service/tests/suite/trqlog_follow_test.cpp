// trqlog --follow against the real trqlogd while the file it follows is
// rewritten by delete and replace requests, and while the service starts
// new files for size and for the date: every line is shown once, in order,
// none skipped. In both builds: on Windows trqlogd.exe holds the file open
// and waits to rename a rewrite over it while trqlog.exe's cursor has it.
#include <time.h>

#include <set>

#include "service_fixture.h"

namespace trq_suite {
namespace {

// The numbered lines of two writers and of the settling marks.
constexpr int kWriterA = 0;
constexpr int kWriterB = 1;
constexpr int kMarks = 9;

// The service, one connection to it, and trqlog --follow on its log, whose
// standard output goes to a file.
class FollowRun {
 public:
  explicit FollowRun(std::vector<std::string> options) {
    started_ = h_.Start(options);
    if (started_) client_.reset(new Client(h_.port()));
  }
  bool started() const { return started_ && client_->ok(); }
  ServiceHarness& harness() { return h_; }

  // The next `count` lines, of writer A and B in turn.
  void Write(int count) {
    for (int i = 0; i < count; ++i) {
      int writer = written_ % 2 == 0 ? kWriterA : kWriterB;
      ASSERT_TRUE(client_->Send(LineRecord(writer, next_[writer]++)));
      ++written_;
    }
  }
  void Delete(const std::string& text) {
    ASSERT_TRUE(
        client_->Send(trqlogd_test::MakeRecord(kServiceLog, text + "\n", trq::record::kDelete, "", kServiceInit)));
  }
  void Replace(const std::string& text, const std::string& with) {
    ASSERT_TRUE(client_->Send(
        trqlogd_test::MakeRecord(kServiceLog, text + "\n", trq::record::kReplace, with + "\n", kServiceInit)));
  }

  // Starts the follower once the log has files.
  void Follow() {
    ASSERT_TRUE(WaitFor([&] { return !h_.Files(kServiceLog).empty(); }, 30)) << h_.Stderr();
    ASSERT_TRUE(follower_.Start(TRQLOG_PATH, {"--dir", h_.log_dir(kServiceLog), "--follow", kServiceLog}, output_path(),
                                h_.root() + "/follower.err"));
  }

  // Sends a mark after everything written so far and waits until the
  // follower shows it: from then on, what it shows of the lines before the
  // mark is final.
  void Settle() {
    int mark = next_[kMarks]++;
    ASSERT_TRUE(client_->Send(LineRecord(kMarks, mark)));
    ASSERT_TRUE(WaitFor([&] { return Shown(kMarks, mark) > 0; }, 60))
        << "the follower did not show mark " << mark << "\n"
        << trqlogd_test::ReadFile(output_path()) << trqlogd_test::ReadFile(h_.root() + "/follower.err");
  }

  // A line that may be deleted before the follower sees it: shown once or
  // not at all.
  void MayMiss(int writer, int seq) { may_miss_.insert({writer, seq}); }

  // Lines written and not shown, shown more than once, and shown out of order.
  struct Count {
    int skipped = 0, twice = 0, reordered = 0;
  };
  Count Check() const {
    Count count;
    std::map<std::pair<int, int>, int> times;
    int last[kMarks + 1];
    for (int& l : last) l = -1;
    for (const std::pair<int, int>& line : ShownLines()) {
      ++times[line];
      if (line.second <= last[line.first]) ++count.reordered;
      last[line.first] = line.second;
    }
    for (int writer : {kWriterA, kWriterB, kMarks}) {
      for (int seq = 0; seq < next_[writer]; ++seq) {
        int n = times[{writer, seq}];
        count.skipped += n == 0 && may_miss_.count({writer, seq}) == 0 ? 1 : 0;
        count.twice += n > 1 ? 1 : 0;
      }
    }
    return count;
  }

  // The text that line `seq` of `writer` holds and no other line does.
  static std::string MarkerOf(int writer, int seq) {
    return "#" + std::to_string(writer) + ":" + std::to_string(seq) + "#";
  }
  int next(int writer) const { return next_[writer]; }

 private:
  std::string output_path() const { return h_.root() + "/followed"; }
  // (writer, seq) of each line the follower printed, in its order.
  std::vector<std::pair<int, int>> ShownLines() const {
    std::vector<std::pair<int, int>> lines;
    std::istringstream in(trqlogd_test::ReadFile(output_path()));
    for (std::string line; std::getline(in, line);) {
      int writer = -1, seq = -1;
      size_t at = line.find(",SUITE,#");
      if (at != std::string::npos && sscanf(line.c_str() + at + 8, "%d:%d#", &writer, &seq) == 2 && writer >= 0 &&
          writer <= kMarks) {
        lines.push_back({writer, seq});
      }
    }
    return lines;
  }
  int Shown(int writer, int seq) const {
    int n = 0;
    for (const std::pair<int, int>& line : ShownLines()) n += line == std::make_pair(writer, seq) ? 1 : 0;
    return n;
  }

  ServiceHarness h_;
  bool started_ = false;
  std::unique_ptr<Client> client_;
  trq_test::Program follower_;  // killed with the run
  int written_ = 0;
  int next_[kMarks + 1] = {};
  std::set<std::pair<int, int>> may_miss_;
};

void ExpectAllOnce(const FollowRun& run, const std::string& figure) {
  FollowRun::Count count = run.Check();
  Figure(figure + "_skipped", count.skipped, "lines");
  Figure(figure + "_twice", count.twice, "lines");
  EXPECT_EQ(count.skipped, 0);
  EXPECT_EQ(count.twice, 0);
  EXPECT_EQ(count.reordered, 0);
}

// Rewrites of the followed file after 100 lines were shown, then 60 more
// lines; each rewrite in its own run.
struct RewriteCase {
  const char* name;
  void (*rewrite)(FollowRun&);
};

const RewriteCase kRewrites[] = {
    // Half the lines (the shape that showed 10 of the next 60 lines).
    {"delete_half", [](FollowRun& r) { r.Delete("#1:"); }},
    // The settling marks, the newest line shown among them.
    {"delete_newest_shown", [](FollowRun& r) { r.Delete("#9:"); }},
    // One line at the front: the lines shown last are still there.
    {"delete_first", [](FollowRun& r) { r.Delete(FollowRun::MarkerOf(kWriterA, 0)); }},
    // Every line: the file holds no line shown before.
    {"delete_all", [](FollowRun& r) { r.Delete(",SUITE,"); }},
    // Lines shown before, their text changed; the numbers stay readable.
    {"replace_early",
     [](FollowRun& r) {
       r.Replace(FollowRun::MarkerOf(kWriterA, 3), FollowRun::MarkerOf(kWriterA, 3) + "replaced");
       r.Replace("#1:1", "#1:1");  // a replacement the same as the text
       r.Replace("#0:1", "#0:1x");
     }},
    // A delete and a replace between two rounds of the follower.
    {"delete_then_replace",
     [](FollowRun& r) {
       r.Delete("#1:4");
       r.Replace(FollowRun::MarkerOf(kWriterA, 2), FollowRun::MarkerOf(kWriterA, 2) + "~");
     }},
};

TEST(TrqlogFollow, RewritesOfTheFollowedFile) {
  for (const RewriteCase& c : kRewrites) {
    SCOPED_TRACE(c.name);
    FollowRun run({});
    ASSERT_TRUE(run.started()) << run.harness().Stderr();
    run.Write(100);
    run.Follow();
    run.Settle();
    c.rewrite(run);
    run.Write(60);
    run.Settle();
    ExpectAllOnce(run, std::string("trqlog_follow_") + c.name);
  }
}

// Rewrites that land between any two rounds of the follower, many times
// over: the newest line deleted right after it was written, perhaps before
// the follower saw it, an older line that it showed deleted, and another
// replaced.
TEST(TrqlogFollow, RepeatedRewritesWhileWriting) {
  FollowRun run({});
  ASSERT_TRUE(run.started()) << run.harness().Stderr();
  run.Write(20);
  run.Follow();
  run.Settle();
  // Each writer's lines before the last mark: shown.
  int settled_a = run.next(kWriterA), settled_b = run.next(kWriterB);
  for (int round = 0; round < 20; ++round) {
    run.Write(20);
    int newest = run.next(kWriterB) - 1;
    run.Delete(FollowRun::MarkerOf(kWriterB, newest));
    run.MayMiss(kWriterB, newest);
    if (round % 2 == 0) run.Delete(FollowRun::MarkerOf(kWriterB, settled_b - 1));
    std::string older = FollowRun::MarkerOf(kWriterA, settled_a - 1 - round % 5);
    run.Replace(older, older + "changed");
    run.Write(5);
    if (round % 2 == 1) {
      run.Settle();
      settled_a = run.next(kWriterA);
      settled_b = run.next(kWriterB);
    }
  }
  run.Settle();
  ExpectAllOnce(run, "trqlog_follow_repeated");
}

// New files for size: the service starts a new file every ~60 lines; the
// rewrite meets the newest file, which the follower is on.
TEST(TrqlogFollow, SizeRolloverAndRewrite) {
  FollowRun run({"--max-file-size=6K"});
  ASSERT_TRUE(run.started()) << run.harness().Stderr();
  run.Write(150);
  run.Follow();
  run.Settle();
  ASSERT_GE(run.harness().Files(kServiceLog).size(), 2u);
  run.Delete("#1:");
  run.Write(150);
  run.Settle();
  run.Delete(FollowRun::MarkerOf(kWriterA, run.next(kWriterA) - 1));
  run.Write(10);
  run.Settle();
  EXPECT_GE(run.harness().Files(kServiceLog).size(), 4u);
  ExpectAllOnce(run, "trqlog_follow_size_rollover");
}

// A new file for the date while following. Before midnight a delete takes
// every line of the followed file, which stays without records, so that
// the lines after midnight are in a file after an empty one; after
// midnight a delete in the new date's file.
// Seconds from `now` to the next local midnight, in the zone that dates the
// service's files: the library's (TZ off Windows, the system's on Windows).
long SecondsToMidnight(time_t now) {
  TRQ_WCHAR stamp[64] = {};
  TRQTimeCalcString(static_cast<long>(now), stamp, 64);  // "2018/04/05 10:24:44 +09:00"
  auto number = [&](int at) { return (stamp[at] - '0') * 10L + (stamp[at + 1] - '0'); };
  return 86400 - (number(11) * 3600L + number(14) * 60L + number(17));
}

TEST(TrqlogFollow, DateRolloverAndRewrite) {
  time_t now = time(nullptr);
  long to_midnight = SecondsToMidnight(now);
  long offset = to_midnight - 8;
  FollowRun run({"--clock-offset=" + std::to_string(offset), "--max-file-size=6K"});
  ASSERT_TRUE(run.started()) << run.harness().Stderr();
  run.Write(150);
  run.Follow();
  run.Settle();
  size_t files_of_the_day = run.harness().Files(kServiceLog).size();
  run.Delete(",SUITE,");
  // Past midnight of the service's clock, with a margin.
  ASSERT_TRUE(WaitFor([&] { return time(nullptr) + offset >= now + to_midnight + 1; }, 15));
  run.Write(40);
  run.Settle();
  ASSERT_GT(run.harness().Files(kServiceLog).size(), files_of_the_day) << "no file for the new date";
  ASSERT_GE(files_of_the_day, 2u);
  run.Delete("#1:");
  run.Write(60);
  run.Settle();
  ExpectAllOnce(run, "trqlog_follow_date_rollover");
}

}  // namespace
}  // namespace trq_suite
