// Delete and replace requests at the real service: a rewrite that would take
// a file past the size limit, the memory a rewrite of a large file takes, and
// symbolic links planted in a log's directory (as the rewrite's temporary
// file, as the newest file at start-up, and in place of the file being
// written).
#include <sys/stat.h>
#include <time.h>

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
  std::string stats = WaitForCounter(h, "replaces", 1);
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
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("3 after") != std::string::npos; }, 30)) << h_.Stderr();
  EXPECT_EQ(ReadFile(victim_), kVictim);
  EXPECT_FALSE(IsLink(path));
  EXPECT_EQ(ReadFile(path), "1 keep\r\n3 after\r\n");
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
  ExpectRefusedAndReported(WaitForCounter(h_, "deletes", 1));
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

}  // namespace
}  // namespace trq_suite
