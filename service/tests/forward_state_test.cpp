// The forwarder's state directory through the real trqlogd, forwarding over
// TCP to a collector of the test's own that keeps every message: a log
// whose files were removed by hand, positions edited by hand, things that
// are no files of ours planted where the positions and the statistics
// belong, a state directory that is full or read-only, and a positions
// entry that names a directory of somebody else's.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keeping_collector.h"
#include "log_record.h"
#include "records.h"
#include "service_client.h"
#include "service_harness.h"
#include "suite_support.h"
#include "test_socket.h"
#include "tmpfs_mount.h"

namespace trqlogd_test {
namespace {

using trq_suite::Figure;
using trq_suite::Stopwatch;
using trq_suite::WaitFor;

constexpr char kLog[] = "FST";

std::string Marker(const std::string& tag, int n) { return "#" + tag + ":" + std::to_string(n) + "#"; }

// A stored record as the library formats it (the service stores the line
// it is sent), with the marker as its text.
std::string RecordLine(const std::string& tag, int n) {
  return "2027/01/01 00:00:00 +00:00,EVENT,0x00000001," + Marker(tag, n) + ",app:1:s.cpp:1,\"forwarded line\"";
}

class ForwardState : public ::testing::Test {
 protected:
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(collector_.port()); }
  // Small files, so that a few hundred lines make a dozen of them.
  std::vector<std::string> Options() const {
    return {"--forward=" + url(), "--forward-backoff-max=500", "--max-file-size=2K"};
  }
  std::string positions() const {
    std::string name = "forward-";
    for (char c : url()) name.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return service_.state_dir() + "/" + name + ".positions";
  }

  // Sends lines `from` .. `from + count - 1` of `tag` to the log.
  // With `end`, one line of the tag "end" follows on the same connection:
  // once it is stored, so is every line before it.
  void Send(const std::string& tag, int from, int count, bool end = false) {
    Client client(service_.port());
    ASSERT_TRUE(client.ok());
    for (int n = from; n < from + count; ++n) {
      ASSERT_TRUE(client.Send(MakeRecord(kLog, RecordLine(tag, n))));
    }
    if (end) {
      ASSERT_TRUE(client.Send(MakeRecord(kLog, RecordLine("end", 0))));
    }
  }
  // How many of lines 0 .. count - 1 of `tag` arrived (each counted once).
  size_t Arrived(const std::string& tag, int count) { return Markers(collector_.Messages(), tag, count).size(); }
  // How many of them the log's files hold.
  size_t StoredOf(const std::string& tag, int count) const {
    return Markers(Lines(service_.Content(kLog)), tag, count).size();
  }
  // Sends `count` lines of `tag` and waits for all of them at the collector,
  // for at most `seconds`: their time, or -1 when not all arrived.
  double SendAndWait(const std::string& tag, int count, double seconds) {
    Stopwatch watch;
    Send(tag, 0, count);
    if (!WaitFor([&] { return Arrived(tag, count) == static_cast<size_t>(count); }, seconds)) return -1;
    return watch.seconds();
  }
  // The lines stored in the log, of every tag.
  size_t Stored() const {
    size_t n = 0;
    for (const std::string& line : Lines(service_.Content(kLog)))
      n += line.find("\"forwarded line\"") != std::string::npos;
    return n;
  }
  // Forwarding a first batch of lines, into a dozen files at least: the
  // time it took bounds the waits that follow (a loaded machine is slow
  // for all of them alike).
  double StartAndForwardFirstLines() {
    EXPECT_TRUE(service_.Start(Options())) << service_.Stderr();
    const double took = SendAndWait("a", kFirst, 120);
    EXPECT_GE(took, 0) << Arrived("a", kFirst) << " of " << kFirst << " arrived\n" << service_.Stderr();
    EXPECT_GE(service_.Files(kLog).size(), 11u);
    return took < 0 ? 120 : took;
  }
  // SIGTERM, then how the service ended; one still running after `seconds`
  // is killed and the test fails with the reason.
  ServiceEnd StopWithin(double seconds) {
    if (!service_.Alive()) return service_.WaitForEnd();
    service_.Signal(SIGTERM);
    if (!WaitFor([&] { return !service_.Alive(); }, seconds)) {
      ADD_FAILURE() << "trqlogd did not stop within " << seconds << " s of SIGTERM; killed\n" << service_.Stderr();
      service_.Kill();
      return ServiceEnd();
    }
    return service_.WaitForEnd();
  }
  // What a wait after the first batch allows: generous against its time.
  static double Bound(double first) { return 30 + 20 * first; }

  static constexpr int kFirst = 300;
  KeepingCollector collector_;
  ServiceHarness service_;
};

// The log's files removed by hand, while the service was stopped or while
// it ran: the new files begin again at generation 1, before the one the
// position names, and every new line is still forwarded, said once.
class RemovedByHand : public ForwardState, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedByHand, NewLinesAreAllForwardedWithOneWarning) {
  const bool running = GetParam();
  const double first = StartAndForwardFirstLines();
  ASSERT_FALSE(HasFailure());
  if (!running) {
    ASSERT_EQ(StopWithin(Bound(first)), 0) << service_.Stderr();
  }
  for (const std::string& name : service_.Files(kLog)) {
    ASSERT_EQ(unlink((service_.log_dir(kLog) + "/" + name).c_str()), 0) << name << ": " << strerror(errno);
  }
  if (!running) {
    ASSERT_TRUE(service_.Start(Options())) << service_.Stderr();
  }
  const int lines = 1000;
  Send("b", 0, lines, true);
  ASSERT_TRUE(WaitFor([&] { return StoredOf("end", 1) == 1; }, Bound(first))) << service_.Stderr();
  // A service that runs goes on in the file it has open, removed with the
  // others, until that one is full: those lines are in no file, for the
  // reader as for the forwarder. Every line that a file holds arrives.
  const size_t stored = StoredOf("b", lines);
  EXPECT_TRUE(WaitFor([&] { return Arrived("b", lines) == stored; }, Bound(first)))
      << Arrived("b", lines) << " of the " << stored << " stored arrived\n"
      << service_.Stderr();
  Figure(std::string("forward_removed_by_hand_") + (running ? "running" : "stopped") + "_arrived",
         static_cast<double>(Arrived("b", lines)), "lines of 1000");
  Figure(std::string("forward_removed_by_hand_") + (running ? "running" : "stopped") + "_stored",
         static_cast<double>(stored), "lines of 1000");
  if (!running) {
    EXPECT_EQ(stored, static_cast<size_t>(lines));
  } else {
    EXPECT_GE(stored + 2048 / RecordLine("b", lines).size(), static_cast<size_t>(lines));  // one file at most
  }
  EXPECT_EQ(Occurrences(service_.Stderr(), "sending the log again from its oldest file"), 1u) << service_.Stderr();
  EXPECT_EQ(StopWithin(Bound(first)), 0);
}

INSTANTIATE_TEST_SUITE_P(When, RemovedByHand, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "WhileRunning" : "WhileStopped");
                         });

// A positions entry edited while the service was down: its fields are
// log, directory, file, generation, time, offset and the anchors.
struct Damage {
  const char* name;
  std::function<void(std::vector<std::string>* fields)> edit;
  const char* warning;  // the one warning it gives; nullptr: none (found again in silence)
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

class DamagedPosition : public ForwardState, public ::testing::WithParamInterface<Damage> {};

// The position is found again by content or the log begins again from its
// oldest file: every later line is forwarded, and no read is tried for
// ever at an offset that no file has.
TEST_P(DamagedPosition, IsFoundAgainOrTheLogBeginsAnew) {
  const Damage& d = GetParam();
  const double first = StartAndForwardFirstLines();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(StopWithin(Bound(first)), 0) << service_.Stderr();
  std::vector<std::string> lines;
  {
    const std::string text = ReadFile(positions());
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
      lines.push_back(text.substr(from, at - from));
  }
  ASSERT_EQ(lines.size(), 2u) << ReadFile(positions());
  std::vector<std::string> fields;
  {
    size_t from = 0;
    for (size_t at; (at = lines[1].find('\t', from)) != std::string::npos; from = at + 1)
      fields.push_back(lines[1].substr(from, at - from));
    fields.push_back(lines[1].substr(from));
  }
  ASSERT_EQ(fields.size(), 7u) << lines[1];
  d.edit(&fields);
  std::string edited = lines[0] + "\n";
  for (size_t i = 0; i < fields.size(); ++i) edited += (i > 0 ? "\t" : "") + fields[i];
  WriteFile(positions(), edited + "\n");
  const size_t warnings_before = Occurrences(service_.Stderr(), "trqlogd: warning: ");

  ASSERT_TRUE(service_.Start(Options())) << service_.Stderr();
  const int count = 1000;
  const double took = SendAndWait("b", count, Bound(first));
  EXPECT_GE(took, 0) << d.name << ": " << Arrived("b", count) << " of " << count << " arrived\n" << service_.Stderr();
  const std::string err = service_.Stderr();
  EXPECT_EQ(err.find("Invalid argument"), std::string::npos) << err;
  if (d.warning != nullptr) {
    EXPECT_EQ(Occurrences(err, d.warning), 1u) << err;
  }
  EXPECT_EQ(Occurrences(err, "trqlogd: warning: ") - warnings_before, d.warning != nullptr ? 1u : 0u) << err;
  EXPECT_EQ(StopWithin(Bound(first)), 0);
}

const Damage kDamages[] = {
    {"OffsetPastAnyFile", [](std::vector<std::string>* f) { (*f)[5] = "9223372036854775807"; }, nullptr},
    {"OffsetPastAnyFileWithoutAnchors",
     [](std::vector<std::string>* f) {
       (*f)[5] = "9223372036854775807";
       (*f)[6] = "";
     },
     "sending the log again from its oldest file"},
    {"FileAndGenerationThatDoNotExist",
     [](std::vector<std::string>* f) {
       (*f)[2] = std::string(kLog) + "99" + (*f)[2].substr((*f)[2].find('-'));
       (*f)[3] = "99";
     },
     "going on after the last record forwarded"},
    {"GenerationThatIsNotTheFiles", [](std::vector<std::string>* f) { (*f)[3] = "99999"; }, "are not its name's"},
};

INSTANTIATE_TEST_SUITE_P(Edits, DamagedPosition, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// Things that are no file of ours, planted at a state file's name.
struct Planted {
  const char* name;
  std::function<bool(const std::string& path)> plant;
  const char* says;  // a part of the --stats command's error
};

const Planted kPlanted[] = {
    {"Fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, "is not a regular file"},
    {"LinkToDevZero", [](const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; },
     "is a symbolic link"},
    {"Directory", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }, "is a directory"},
    {"HugeFile",
     [](const std::string& path) {
       const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
       const bool ok = fd >= 0 && ftruncate(fd, off_t{1} << 30) == 0;  // sparse: no disk taken
       if (fd >= 0) close(fd);
       return ok;
     },
     "bytes, more than"},
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.name; }

class PlantedStateFile : public ForwardState, public ::testing::WithParamInterface<Planted> {};

// Planted at the positions file's name: the service stores and forwards
// every line, moves the thing aside with one warning and writes its own
// positions file.
TEST_P(PlantedStateFile, PositionsAreSetAsideAndEveryLineStoredAndForwarded) {
  const Planted& p = GetParam();
  ASSERT_EQ(mkdir(service_.state_dir().c_str(), 0700), 0) << strerror(errno);
  ASSERT_TRUE(p.plant(positions())) << strerror(errno);
  Stopwatch started;
  ASSERT_TRUE(service_.Start(Options())) << service_.Stderr();
  const double bound = Bound(started.seconds());
  const int count = 100;
  Send("a", 0, count);
  EXPECT_TRUE(WaitFor([&] { return Stored() == static_cast<size_t>(count); }, bound))
      << Stored() << " of " << count << " stored\n"
      << service_.Stderr();
  EXPECT_TRUE(WaitFor([&] { return Arrived("a", count) == static_cast<size_t>(count); }, bound))
      << Arrived("a", count) << " of " << count << " forwarded\n"
      << service_.Stderr();
  EXPECT_TRUE(service_.Alive());
  EXPECT_EQ(StopWithin(bound), 0) << service_.Stderr();
  EXPECT_EQ(Occurrences(service_.Stderr(), "moved aside to " + positions() + ".bad-"), 1u) << service_.Stderr();
  struct stat st;
  ASSERT_EQ(lstat(positions().c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "the service's own positions file is at its name";
  EXPECT_NE(ReadFile(positions()).find(std::string(kLog) + "\t" + service_.log_dir(kLog) + "\t"), std::string::npos)
      << ReadFile(positions());
}

// Planted at the statistics file's name: `trqlogd --stats` ends at once
// with a clear error and exit status 1, as for a file it cannot read.
TEST_P(PlantedStateFile, StatsCommandEndsAtOnceWithAClearError) {
  const Planted& p = GetParam();
  ASSERT_EQ(mkdir(service_.state_dir().c_str(), 0700), 0) << strerror(errno);
  const std::string stats = service_.state_dir() + "/trqlogd.stats";
  const std::string out = service_.root() + "/stats.out";
  // A run of its own, ended by the test after `seconds`: its exit status,
  // or -1 when it did not end by itself.
  auto run = [&](double seconds, std::string* output) {
    trq_test::Program program;
    remove(out.c_str());
    if (!program.Start(TRQLOGD_PATH, {"--stats", "--state-dir=" + service_.state_dir()}, out, out)) return -1;
    const bool ended = WaitFor([&] { return !program.Running(); }, seconds);
    bool exited = false;
    int status = -1;
    if (!ended) program.Kill();
    const bool waited = ended && program.Wait(&exited, &status);
    *output = ReadFile(out);
    return waited && exited ? status : -1;
  };
  // A run on a state directory without the file: what "at once" is here.
  std::string output;
  Stopwatch watch;
  ASSERT_EQ(run(120, &output), 3) << output;
  const double bound = 10 + 20 * watch.seconds();
  ASSERT_TRUE(p.plant(stats)) << strerror(errno);
  const int status = run(bound, &output);
  EXPECT_EQ(status, 1) << p.name << ": " << (status == -1 ? "did not end within the bound\n" : "") << output;
  EXPECT_EQ(output.rfind("trqlogd: ", 0), 0u) << output;
  EXPECT_NE(output.find(stats + " "), std::string::npos) << output;
  EXPECT_NE(output.find(p.says), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedStateFile, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& p) { return std::string(p.param.name); });

using trq_test::MountTmpfs;
using trq_test::Unmount;

// How the state directory is made unusable, and mended.
struct Unusable {
  const char* name;
  std::function<bool(const std::string&dir)> spoil, mend;
};

// Fills the file system of `dir` to its last byte.
bool FillUp(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int one = 1;
  while (write(fd, &one, 1) > 0) {
  }
  close(fd);
  return true;
}

// Remounts `dir` read-only or writable again (a moment's writer of the
// service holds it busy: tried again).
bool Remount(const std::string& dir, bool read_only) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (mount("tmpfs", dir.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) == 0) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const Unusable kUnusable[] = {
    {"Full", FillUp, [](const std::string& dir) { return unlink((dir + "/filler").c_str()) == 0; }},
    {"ReadOnly", [](const std::string& dir) { return Remount(dir, true); },
     [](const std::string& dir) { return Remount(dir, false); }},
};

void PrintTo(const Unusable& u, std::ostream* out) { *out << u.name; }

class UnusableStateDirectory : public ForwardState, public ::testing::WithParamInterface<Unusable> {};

// The positions cannot be saved for a while: said once, forwarding goes on
// (every line arrives), and said once more when they are saved again.
TEST_P(UnusableStateDirectory, SaidOnceWhileForwardingGoesOn) {
  const Unusable& u = GetParam();
  const std::string state = service_.state_dir();
  if (!MountTmpfs(state, "size=256k")) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno) << "): state directory test skipped";
  }
  Unmount unmount(state);
  Stopwatch started;
  ASSERT_TRUE(service_.Start(Options())) << service_.Stderr();
  const double bound = Bound(started.seconds());
  ASSERT_GE(SendAndWait("a", 50, bound), 0) << service_.Stderr();
  ASSERT_TRUE(u.spoil(state)) << strerror(errno);
  // Ten seconds of lines, a batch every 100 ms: the positions change all
  // the while, and a save is due every 200 ms.
  const std::string said = "cannot save the positions";
  const size_t said_before = Occurrences(service_.Stderr(), said);
  const int batches = 100, per_batch = 5;
  {
    Client client(service_.port());
    ASSERT_TRUE(client.ok());
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < per_batch; ++i) {
        ASSERT_TRUE(client.Send(MakeRecord(kLog, RecordLine("b", b * per_batch + i))));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const int count = batches * per_batch;
  EXPECT_TRUE(WaitFor([&] { return Arrived("b", count) == static_cast<size_t>(count); }, bound))
      << Arrived("b", count) << " of " << count << " forwarded\n"
      << service_.Stderr();
  const size_t said_while = Occurrences(service_.Stderr(), said) - said_before;
  Figure(std::string("forward_state_dir_") + u.name + "_save_errors_said_in_10s", static_cast<double>(said_while),
         "lines");
  EXPECT_EQ(said_while, 1u) << service_.Stderr();
  ASSERT_TRUE(u.mend(state)) << strerror(errno);
  ASSERT_GE(SendAndWait("c", 20, bound), 0) << service_.Stderr();
  EXPECT_TRUE(WaitFor([&] { return Occurrences(service_.Stderr(), "positions saved again") == 1; }, bound))
      << service_.Stderr();
  EXPECT_EQ(StopWithin(bound), 0) << service_.Stderr();
  EXPECT_EQ(Occurrences(service_.Stderr(), said) - said_before, 1u) << service_.Stderr();
  EXPECT_EQ(Occurrences(service_.Stderr(), "positions saved again"), 1u) << service_.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableStateDirectory, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<Unusable>& p) { return std::string(p.param.name); });

// A positions entry that names a directory the service does not write the
// log to (an edited or planted file): nothing of that directory is sent,
// and each such entry is dropped with one warning.
TEST_F(ForwardState, EntryOfAForeignDirectoryShipsNothing) {
  const std::string foreign = service_.root() + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  std::string header = "trqlogd forward positions 1\n";
  std::string entries;
  for (const char* log : {kLog, "ZZZ"}) {
    std::string content;
    for (int n = 0; n < 10; ++n) {
      content += RecordLine("foreign", n) + "\r\n";
    }
    WriteFile(foreign + "/" + log + "1-20240101.log", content);
    entries += std::string(log) + "\t" + foreign + "\t\t0\t0\t0\t\n";
  }
  ASSERT_EQ(mkdir(service_.state_dir().c_str(), 0700), 0);
  WriteFile(positions(), header + entries);
  Stopwatch started;
  ASSERT_TRUE(service_.Start(Options())) << service_.Stderr();
  const double bound = Bound(started.seconds());
  ASSERT_GE(SendAndWait("a", 20, bound), 0) << service_.Stderr();
  EXPECT_EQ(StopWithin(bound), 0);
  size_t foreign_shipped = 0;
  for (const std::string& m : collector_.Messages()) foreign_shipped += m.find("#foreign:") != std::string::npos;
  EXPECT_EQ(foreign_shipped, 0u) << "messages of the foreign directory shipped";
  EXPECT_EQ(Occurrences(service_.Stderr(), "that position is dropped"), 2u) << service_.Stderr();
  // The service's own position replaces them in the file it saves.
  EXPECT_EQ(ReadFile(positions()).find(foreign), std::string::npos) << ReadFile(positions());
}

// A state directory that cannot even be made (a file stands in its path):
// the forwarder cannot start, the service says so and stores every line.
TEST_F(ForwardState, StoringGoesOnWhenTheStateDirectoryCannotBeMade) {
  const std::string blocker = service_.root() + "/blocker";
  WriteFile(blocker, "in the way");
  std::vector<std::string> options = Options();
  options.push_back("--state-dir=" + blocker + "/state");
  Stopwatch started;
  ASSERT_TRUE(service_.Start(options)) << service_.Stderr();
  const double bound = Bound(started.seconds());
  const int count = 50;
  Send("a", 0, count);
  EXPECT_TRUE(WaitFor([&] { return Stored() == static_cast<size_t>(count); }, bound))
      << Stored() << " of " << count << " stored\n"
      << service_.Stderr();
  EXPECT_EQ(StopWithin(bound), 0) << service_.Stderr();
  EXPECT_EQ(Occurrences(service_.Stderr(), "lines are stored but not forwarded"), 1u) << service_.Stderr();
  EXPECT_EQ(Arrived("a", count), 0u);
}

}  // namespace
}  // namespace trqlogd_test
