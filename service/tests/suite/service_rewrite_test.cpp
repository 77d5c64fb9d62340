// Delete and replace requests at the real service: a rewrite that would take
// a file past the size limit, the memory a rewrite of a large file takes, and
// symbolic links planted in a log's directory (as the rewrite's temporary
// file, as the newest file at start-up, and in place of the file being
// written), and a stream of rewrites of a large file while another log is
// written.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "service_fixture.h"

namespace trq_suite {
namespace {

namespace rec = trq::record;
using trqlogd_test::MakeRecord;
using trqlogd_test::ReadFile;
using trqlogd_test::WriteFile;

// Peak resident memory of a process in KiB (VmHWM).
long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// Today's date (yyyymmdd) by the local clock, as the service dates files.
std::string Today() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &local);
  return date;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `lines` stored lines of about 100 bytes; every tenth holds "needle".
std::string LargeContent(size_t lines) {
  std::string content;
  content.reserve(lines * 100);
  char line[128];
  for (size_t i = 0; i < lines; ++i) {
    snprintf(line, sizeof line, "2020/01/01 00:00:00 +00:00,SUITE,%zu,%s,%s\r\n", i, i % 10 == 0 ? "needle" : "keep",
             "0123456789abcdefghijklmnopqrstuvwxyz0123456789");
    content += line;
  }
  return content;
}

// Waits until the statistics counter `name` reaches `value`.
std::string WaitForCounter(ServiceHarness& h, const std::string& name, long value, double seconds = 30) {
  std::string stats;
  WaitFor([&] { return Counter(stats = Statistics(h), name) >= value; }, seconds);
  return stats;
}

TEST(ServiceRewrite, ReplaceThatWouldPassTheSizeLimitIsRefusedWhole) {
  // A 100 KB file whose lines hold a one-character text many times; its
  // replace by 1,023 characters would make it about 100 MB.
  ServiceHarness h;
  ASSERT_TRUE(h.Start({"--max-file-size=1M"})) << h.Stderr();
  const std::string log = "GROW";
  {
    Client c(h.port());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(c.Send(MakeRecord(log, "2020/01/01 00:00:00 +00:00,SUITE," + std::to_string(i) +
                                             ",x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x\n")));
    }
  }
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h, log) == 1000; }, 30)) << h.Stderr();
  std::vector<std::string> files = h.Files(log);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = h.log_dir(log) + "/" + files[0];
  const std::string before = ReadFile(path);
  long peak_before = PeakResidentKiB(h.pid());
  {
    Client c(h.port());
    ASSERT_TRUE(c.Send(MakeRecord(log, "x\n", rec::kReplace, std::string(1023, 'y') + "\n")));
  }
  // The request is counted when it comes, its refusal when it is done.
  std::string stats = WaitForCounter(h, "rewrites-refused-size", 1);
  EXPECT_EQ(Counter(stats, "replaces"), 1) << stats;
  EXPECT_EQ(Counter(stats, "rewrites-refused-size"), 1) << stats;
  long peak_after = PeakResidentKiB(h.pid());
  EXPECT_TRUE(ReadFile(path) == before) << ReadFile(path).size() << " bytes, " << before.size() << " before";
  EXPECT_EQ(h.Files(log), files);
  EXPECT_NE(h.Stderr().find("refused"), std::string::npos) << h.Stderr();
  Figure("service_rewrite_refused_file_size", static_cast<double>(ReadFile(path).size()) / 1024, "KiB");
  Figure("service_rewrite_refused_peak_growth", static_cast<double>(peak_after - peak_before), "KiB");
  // A replace that fits is carried out, and lines go on after it.
  {
    Client c(h.port());
    ASSERT_TRUE(c.Send(MakeRecord(log, "x\n", rec::kReplace, "yy\n")));
    ASSERT_TRUE(c.Send(MakeRecord(log, "2020/01/01 00:00:00 +00:00,SUITE,after\n")));
  }
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h, log) == 1001; }, 30)) << h.Stderr();
  std::string after = h.Content(log);
  EXPECT_EQ(after.find(" x "), std::string::npos);
  EXPECT_EQ(after.size(), before.size() + 1000 * 31 + 40);
  EXPECT_EQ(Counter(Statistics(h), "rewrites-refused-size"), 1);
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
}

TEST(ServiceRewrite, PeakMemoryOfARewriteOfALargeFile) {
  // A file of 60 MB in the log's directory before the service starts; a
  // delete of every tenth line.
  const size_t lines = 680000;
  const std::string log = "BIG";
  ServiceHarness h;
  const std::string dir = h.log_dir(log);
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string content = LargeContent(lines);
  const std::string path = dir + "/BIG1-20200101.log";
  WriteFile(path, content);
  ASSERT_TRUE(h.Start()) << h.Stderr();
  long peak_before = PeakResidentKiB(h.pid());
  Stopwatch watch;
  {
    Client c(h.port());
    ASSERT_TRUE(c.Send(MakeRecord(log, "needle\n", rec::kDelete)));
  }
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).size() < content.size(); }, 120)) << h.Stderr();
  double seconds = watch.seconds();
  long peak_after = PeakResidentKiB(h.pid());
  std::vector<std::string> kept = trqlogd_test::Lines(ReadFile(path));
  EXPECT_EQ(kept.size(), lines - lines / 10);
  for (const std::string& line : kept) EXPECT_EQ(line.find("needle"), std::string::npos) << line;
  Figure("service_rewrite_file_size", static_cast<double>(content.size()) / (1 << 20), "MiB");
  Figure("service_rewrite_peak_growth", static_cast<double>(peak_after - peak_before), "KiB");
  Figure("service_rewrite_time", seconds * 1000, "ms");
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
}

// The three shapes of a link planted in a log's directory. In each, the
// file the link points at must stay as it was, the log's lines must be
// kept, and the refusal is counted and reported.
class ServiceLinks : public ::testing::Test {
 protected:
  ServiceLinks() : victim_(h_.root() + "/victim") { WriteFile(victim_, kVictim); }

  void Send(const std::string& text, uint16_t request = rec::kPutLine) {
    Client c(h_.port());
    ASSERT_TRUE(c.Send(MakeRecord(log_, text, request)));
  }
  // Replaces `path` with a link to the victim in one step.
  void PlantLink(const std::string& path) {
    std::string planted = path + ".planted";
    ASSERT_EQ(symlink(victim_.c_str(), planted.c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(planted.c_str(), path.c_str()), 0) << strerror(errno);
  }
  std::string FallbackContent() const {
    std::string all, dir = h_.fallback() + "/" + log_;
    for (const std::string& name : h_.Files(log_, dir)) all += ReadFile(dir + "/" + name);
    return all;
  }
  void ExpectRefusedAndReported(const std::string& stats) {
    EXPECT_GE(Counter(stats, "links-refused"), 1) << stats;
    EXPECT_NE(h_.Stderr().find("symbolic link"), std::string::npos) << h_.Stderr();
    EXPECT_EQ(ReadFile(victim_), kVictim);
  }

  static constexpr const char* kVictim = "1 not a log file, keep it as it is\r\n";
  const std::string log_ = "LINKED";
  ServiceHarness h_;
  const std::string victim_;
};

TEST_F(ServiceLinks, PlantedLinkAsTheTemporaryFileIsNotFollowed) {
  ASSERT_TRUE(h_.Start()) << h_.Stderr();
  Send("1 keep\n");
  Send("2 drop\n");
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h_, log_) == 2; }, 30)) << h_.Stderr();
  std::vector<std::string> files = h_.Files(log_);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = h_.log_dir(log_) + "/" + files[0];
  ASSERT_EQ(symlink(victim_.c_str(), (h_.log_dir(log_) + "/." + files[0] + ".rewrite").c_str()), 0);
  Send("drop\n", rec::kDelete);
  Send("3 after\n");
  // The rewriter carries the delete out beside the writers: the line sent
  // after it may be in the file before the delete is, so the wait is for
  // both (on a loaded machine "3 after" came first).
  const std::string expected = "1 keep\r\n3 after\r\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(path) == expected; }, 30)) << h_.Stderr();
  EXPECT_EQ(ReadFile(victim_), kVictim);
  EXPECT_FALSE(IsLink(path));
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(h_.Stop(), 0) << h_.Stderr();
}

TEST_F(ServiceLinks, NewestFileAtStartThatIsALinkIsRefused) {
  ASSERT_EQ(system(("mkdir -p '" + h_.log_dir(log_) + "'").c_str()), 0);
  const std::string path = h_.log_dir(log_) + "/" + log_ + "1-" + Today() + ".log";
  PlantLink(path);
  ASSERT_TRUE(h_.Start()) << h_.Stderr();
  // A delete before any line does not copy the link's target into the
  // log's directory.
  Send("keep\n", rec::kDelete);
  ExpectRefusedAndReported(WaitForCounter(h_, "links-refused", 1));
  EXPECT_TRUE(IsLink(path));
  Send("1 first line\n");
  ASSERT_TRUE(WaitFor([&] { return FallbackContent() == "1 first line\r\n"; }, 30)) << FallbackContent() << h_.Stderr();
  std::string stats = Statistics(h_);
  EXPECT_EQ(Counter(stats, "links-refused"), 2) << stats;
  EXPECT_EQ(ReadFile(victim_), kVictim);
  EXPECT_TRUE(IsLink(path));
  EXPECT_EQ(h_.Stop(), 0) << h_.Stderr();
}

TEST_F(ServiceLinks, LogFileReplacedByALinkWhileWrittenIsRefused) {
  ASSERT_TRUE(h_.Start()) << h_.Stderr();
  Send("1 before\n");
  ASSERT_TRUE(WaitFor([&] { return StoredLines(h_, log_) == 1; }, 30)) << h_.Stderr();
  std::vector<std::string> files = h_.Files(log_);
  ASSERT_EQ(files.size(), 1u);
  PlantLink(h_.log_dir(log_) + "/" + files[0]);
  Send("2 after\n");
  ASSERT_TRUE(WaitFor([&] { return FallbackContent() == "2 after\r\n"; }, 30)) << FallbackContent() << h_.Stderr();
  ExpectRefusedAndReported(Statistics(h_));
  EXPECT_EQ(h_.Stop(), 0) << h_.Stderr();
}

// A writer of numbered lines to the log SVC on a connection of its own, at
// about 2,000 lines per second, in a thread; a watcher reads the log's file
// as it grows and notes when each line appears. Gives the writer's longest
// call and the longest delay from a line's send to its line in the file.
class TimedWriter {
 public:
  TimedWriter(ServiceHarness& h, int first_seq) : h_(h), seq_(first_seq) {}

  struct Figures {
    double longest_call_ms = 0;
    double longest_delay_ms = 0;
    int lines = 0;
  };

  // Writes until `done` holds (asked between lines), then waits until every
  // line sent is in the file.
  template <typename Done>
  Figures Run(Done done) {
    Figures f;
    int first = seq_;
    std::vector<int64_t> returned;
    std::map<int, int64_t> seen;
    std::atomic<bool> writing{true};
    std::atomic<int> sent{first};
    std::thread watcher([&] {
      size_t offset = 0;
      std::string partial;
      for (;;) {
        bool last_round = !writing.load();
        std::vector<std::string> files = h_.Files(kServiceLog);
        if (!files.empty()) {
          std::string content = ReadFile(h_.log_dir(kServiceLog) + "/" + files.back());
          int64_t now = SteadyNowNs();
          if (content.size() > offset) {
            partial += content.substr(offset);
            offset = content.size();
            for (size_t end; (end = partial.find("\r\n")) != std::string::npos; partial.erase(0, end + 2)) {
              size_t at = partial.find(",SUITE,#");
              int writer = -1, seq = -1;
              if (at < end && ParseMarker(partial.c_str() + at + 7, &writer, &seq) && seq >= first) {
                seen.emplace(seq, now);
              }
            }
          }
        }
        if (last_round && static_cast<int>(seen.size()) >= sent.load() - first) return;
        if (last_round && SteadyNowNs() > deadline_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      Client c(h_.port(), true);
      while (!done()) {
        Bytes record = LineRecord(0, seq_);
        int64_t start = SteadyNowNs();
        bool ok = c.Send(record);
        int64_t end = SteadyNowNs();
        if (!ok) break;
        returned.push_back(end);
        f.longest_call_ms = std::max(f.longest_call_ms, static_cast<double>(end - start) / 1e6);
        sent.store(++seq_);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      deadline_ = SteadyNowNs() + int64_t{60} * 1000000000;
      writing.store(false);
    }
    watcher.join();
    f.lines = seq_ - first;
    for (int i = 0; i < f.lines; ++i) {
      auto it = seen.find(first + i);
      EXPECT_TRUE(it != seen.end()) << "line " << first + i << " not in the file";
      if (it == seen.end()) continue;
      f.longest_delay_ms =
          std::max(f.longest_delay_ms, static_cast<double>(it->second - returned[static_cast<size_t>(i)]) / 1e6);
    }
    return f;
  }

 private:
  ServiceHarness& h_;
  int seq_;
  std::atomic<int64_t> deadline_{0};
};

TEST(ServiceRewrite, RewritesOfALargeFileHoldUpNoOtherLog) {
  // A 30 MB file of the log BIG; each line holds one of kRewrites markers
  // ",m<k>,". Request k deletes (k even) or replaces (k odd) the lines of
  // marker k: one line of that marker is sent just before the request and
  // must be changed by it, one just after it and must not be.
  const int kRewrites = 40;
  const size_t kLines = 320000;
  const std::string log = "BIG";
  ServiceHarness h;
  const std::string dir = h.log_dir(log);
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::vector<std::string> expected;
  std::string content;
  {
    char line[160];
    for (size_t i = 0; i < kLines; ++i) {
      snprintf(line, sizeof line, "2020/01/01 00:00:00 +00:00,SUITE,%zu,m%d,%s", i, static_cast<int>(i % kRewrites),
               "0123456789abcdefghijklmnopqrstuvwxyz0123456789");
      expected.push_back(line);
      content += expected.back() + "\r\n";
    }
  }
  WriteFile(dir + "/" + log + "1-" + Today() + ".log", content);
  ASSERT_TRUE(h.Start()) << h.Stderr();

  TimedWriter writer(h, 0);
  int lines = 0;
  TimedWriter::Figures quiet = writer.Run([&] { return ++lines > 2000; });

  // The stream of rewrites, and the figures of the other log meanwhile.
  Client big(h.port());
  auto marker = [](int k) { return ",m" + std::to_string(k) + ","; };
  auto apply = [&](int k) {
    std::vector<std::string> kept;
    for (std::string& line : expected) {
      size_t at = line.find(marker(k));
      if (at == std::string::npos) {
        kept.push_back(line);
      } else if (k % 2 == 1) {
        kept.push_back(line.replace(at, marker(k).size(), ",r" + std::to_string(k) + ","));
      }
    }
    expected.swap(kept);
  };
  auto send_line = [&](const std::string& text) {
    ASSERT_TRUE(big.Send(MakeRecord(log, text + "\n")));
    expected.push_back(text);
  };
  Stopwatch watch;
  for (int k = 0; k < kRewrites; ++k) {
    send_line("2020/01/01 00:00:00 +00:00,SUITE,before" + std::to_string(k) + marker(k));
    if (k % 2 == 0) {
      ASSERT_TRUE(big.Send(MakeRecord(log, marker(k) + "\n", rec::kDelete)));
    } else {
      ASSERT_TRUE(big.Send(MakeRecord(log, marker(k) + "\n", rec::kReplace, ",r" + std::to_string(k) + ",\n")));
    }
    apply(k);
    send_line("2020/01/01 00:00:00 +00:00,SUITE,after" + std::to_string(k) + marker(k));
  }
  send_line("2020/01/01 00:00:00 +00:00,SUITE,end");
  const std::string path = dir + "/" + log + "1-" + Today() + ".log";
  auto big_done = [&] {
    // Only the file's end: the whole file is too large to read between lines.
    char tail[5];
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    bool done = fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 5 && pread(fd, tail, 5, st.st_size - 5) == 5 &&
                memcmp(tail, "end\r\n", 5) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  TimedWriter::Figures busy = writer.Run(big_done);
  double rewrites_ms = watch.seconds() * 1000;
  ASSERT_TRUE(WaitFor(big_done, 300)) << h.Stderr();

  // Nothing of either log lost or out of order; the lines of BIG sent
  // during the rewrites follow them in the order sent.
  EXPECT_EQ(h.Files(log).size(), 1u);
  std::vector<std::string> stored = trqlogd_test::Lines(ReadFile(path));
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_TRUE(stored == expected) << "the file of BIG is not the requests applied in order";
  std::string svc = h.Content(kServiceLog);
  LineChecker checker(1, quiet.lines + busy.lines);
  checker.Feed(svc);
  ExpectClean(checker.Finish(), "service_rewrite_other_log");

  Figure("service_rewrite_stream_time", rewrites_ms, "ms");
  Figure("service_rewrite_other_log_longest_call_quiet", quiet.longest_call_ms, "ms");
  Figure("service_rewrite_other_log_longest_call_rewrites", busy.longest_call_ms, "ms");
  Figure("service_rewrite_other_log_longest_delay_quiet", quiet.longest_delay_ms, "ms");
  Figure("service_rewrite_other_log_longest_delay_rewrites", busy.longest_delay_ms, "ms");
  Figure("service_rewrite_other_log_lines_rewrites", busy.lines, "lines");
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
}

}  // namespace
}  // namespace trq_suite
