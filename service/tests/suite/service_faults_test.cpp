// The service under faults: stopped and started again or killed under
// writers, its disk full, a log's directory unusable, and the local date
// changing while it writes.
#include <errno.h>
#include <stdint.h>
#if !defined(_WIN32)
#  include <sys/mount.h>
#  include <sys/stat.h>
#  include <sys/statvfs.h>
#endif
#include <time.h>

#include "service_fixture.h"
#if !defined(_WIN32)
#  include "tmpfs_mount.h"
#endif

namespace trq_suite {
namespace {

// Lines whose send was taken but that are not in the log.
Tally ReadBackSent(const ServiceHarness& h, std::vector<std::unique_ptr<WriterProcess>>& procs, int per_writer) {
  return ReadBack(h, static_cast<int>(procs.size()), per_writer).Finish([&](int c, int s) {
    return procs[static_cast<size_t>(c)]->Sent(s);
  });
}

long RefusedLines(std::vector<std::unique_ptr<WriterProcess>>& procs) {
  long n = 0;
  for (auto& p : procs) n += p->Refused();
  return n;
}

TEST(ServiceRestart, GracefulStopUnderLoadLosesNothingTaken) {
  // 8 writers that never pause for long: 2,000 lines per second each for
  // 8 s (5 times that long in the long form), so every stop comes while they
  // still have more than the drain's 5 s limit to send. The stop must end
  // with the writers' connections, not at that limit, and keep every line
  // whose send was taken before it.
  const int writers = 8, per_writer = ShortOrLong(16000, 80000);
  const double rate = 2000;
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, rate));
  int restarts = 0;
  double longest_stop = 0;
  for (double at = 1; at <= per_writer / rate - 5.5; at += 1.5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Stopwatch stop;
    ASSERT_EQ(h.Stop(), 0) << h.Stderr();
    longest_stop = std::max(longest_stop, stop.seconds());
    ASSERT_TRUE(h.Start()) << h.Stderr();
    ++restarts;
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(), "0");
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  // The drain's limit closes connections that still have unread records.
  EXPECT_EQ(h.Stderr().find("still sending after"), std::string::npos) << h.Stderr();
  Tally t = ReadBackSent(h, procs, per_writer);
  Figure("service_graceful_restarts", restarts, "restarts");
  Figure("service_graceful_longest_stop", longest_stop * 1000, "ms");
  Figure("service_graceful_lost_taken", static_cast<double>(t.missing), "lines");
  Figure("service_graceful_refused_while_down", static_cast<double>(RefusedLines(procs)) / restarts, "lines/restart");
  ExpectClean(t, "service_graceful");
}

#if !defined(_WIN32)
// Signals, kills, /proc, tmpfs mounts and the C library's local time: Linux.
// Stops a process with SIGSTOP and waits until all its threads are stopped.
bool StopAndWait(pid_t pid) {
  kill(pid, SIGSTOP);
  return WaitFor([&] { return AllThreadsStopped(pid); }, 30);
}

TEST(ServiceRestart, KilledUnderWritersLosesOnlyWhatWasInTheSockets) {
  // 3 s of 8 writers at 20,000 lines per second each (5 times that long in
  // the long form); the kill comes after 1 s.
  const int writers = 8, per_writer = ShortOrLong(60000, 300000);
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The service is stopped first, then the writers, so that nothing moves
  // in the sockets between their measure and the kill, however slowly this
  // machine runs: what the writers' sends had handed over by then is either
  // stored, in the sockets (measured) or read by the service and not yet
  // written. The writers go on only once every connection of the dead
  // service has been reset or ended, so none of them sends into its dying
  // listener.
  ASSERT_TRUE(StopAndWait(h.pid()));
  for (auto& p : procs) ASSERT_TRUE(StopAndWait(p->pid()));
  size_t stored_at_kill = StoredLines(h);
  long queued = QueuedBytes(h.port());
  int64_t kill_begin = SteadyNowNs();
  h.Kill();
  int64_t kill_end = SteadyNowNs();
  EXPECT_TRUE(WaitFor([&] { return !OpenConnections(h.port()); }, 30));
  int64_t connections_gone = SteadyNowNs();
  for (auto& p : procs) p->Signal(SIGCONT);
  ASSERT_TRUE(h.Start()) << h.Stderr();
  for (auto& p : procs) EXPECT_EQ(p->Wait(), "0");  // alive: no SIGPIPE, no hang
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();

  // A writer stopped between its send's return and the reading of the clock
  // dates that line after the kill, though its bytes were in the socket: its
  // first line taken after the kill is counted with those taken before.
  std::vector<int> first_after(static_cast<size_t>(writers), -1);
  for (int c = 0; c < writers; ++c) {
    WriterProcess& p = *procs[static_cast<size_t>(c)];
    for (int seq = 0; seq < per_writer && first_after[static_cast<size_t>(c)] < 0; ++seq) {
      if (p.Sent(seq) && p.ReturnedAtNs(seq) >= kill_begin) first_after[static_cast<size_t>(c)] = seq;
    }
  }
  auto sent = [&](int c, int s) { return procs[static_cast<size_t>(c)]->Sent(s); };
  auto taken_before = [&](int c, int s) {
    return sent(c, s) &&
           (procs[static_cast<size_t>(c)]->ReturnedAtNs(s) < kill_begin || s == first_after[static_cast<size_t>(c)]);
  };
  auto taken_after = [&](int c, int s) { return sent(c, s) && !taken_before(c, s); };
  LineChecker checker = ReadBack(h, writers, per_writer);
  Tally t = checker.Finish(sent);
  double lost_before = static_cast<double>(checker.Finish(taken_before).missing);
  double lost_after = static_cast<double>(checker.Finish(taken_after).missing);
  double queued_records = static_cast<double>(queued) / trq::record::kSize;
  Figure("service_kill9_stored_before_kill", static_cast<double>(stored_at_kill), "lines");
  Figure("service_kill9_socket_buffers", queued_records, "records");
  Figure("service_kill9_dying", static_cast<double>(kill_end - kill_begin) / 1e6, "ms");
  Figure("service_kill9_connections_gone", static_cast<double>(connections_gone - kill_end) / 1e6, "ms");
  Figure("service_kill9_lost_taken", static_cast<double>(t.missing), "lines");
  Figure("service_kill9_lost_taken_before_kill", lost_before, "lines");
  Figure("service_kill9_lost_beyond_socket_buffers", std::max(0.0, lost_before - queued_records), "lines");
  Figure("service_kill9_lost_taken_after_death", lost_after, "lines");
  Figure("service_kill9_refused_while_down", static_cast<double>(RefusedLines(procs)), "lines");
  EXPECT_EQ(t.torn, 0u);
  EXPECT_EQ(t.duplicates, 0u);
  EXPECT_EQ(t.reordered, 0u);
  // Taken before the kill: beyond the sockets, what the service had read
  // and not yet written dies with it: at most one read of each worker
  // thread and one batch of the log's lines; a record cut by the kill
  // counts whole, one per writer.
  const double kReadRecords = 1024.0 * 1024 / trq::record::kSize;
  const double kBatchLines = 64.0 * 1024 / LineText(0, 0).size();
  const int kWorkers = 4;
  EXPECT_LE(lost_before, queued_records + kWorkers * kReadRecords + kBatchLines + writers)
      << checker.MissingRanges(taken_before);
  // Taken by the service that was started again: all of it kept.
  EXPECT_EQ(lost_after, 0) << checker.MissingRanges(taken_after);
}

// While the service is down, other programs on the machine keep binding
// sockets to automatic ports: none of them may take the service's port, or
// its restart fails with "Address already in use".
TEST(ServiceRestart, PortStaysFreeForTheRestartWhileTheServiceIsDown) {
  ServiceHarness h;
  ASSERT_TRUE(h.Start()) << h.Stderr();
  h.Kill();
  // Twice as many automatic ports as the kernel's range holds; a socket
  // given the service's port keeps it, as a program's listener would.
  int taken = -1, binds = 0;
  for (; binds < 2 * (65536 - trqlogd_test::EphemeralPortsFrom()) && taken < 0; ++binds) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << strerror(errno);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&address), size) == 0 &&
        getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &size) == 0 &&
        ntohs(address.sin_port) == h.port()) {
      taken = s;
    } else {
      close(s);
    }
  }
  EXPECT_LT(taken, 0) << "an automatic port after " << binds << " binds was the service's " << h.port();
  EXPECT_TRUE(h.Start()) << h.Stderr();
  EXPECT_EQ(h.Stop(), 0) << h.Stderr();
  if (taken >= 0) close(taken);
}

// The signals, each as it comes: alone, or to a stopped service together
// with SIGCONT (what the kernel sends each process of a group that has lost
// its parent's group while one of it is stopped). SIGTERM and SIGINT stop
// it: every line its connection had sent is written and it exits 0.
// SIGHUP reads the settings again: the service goes on, on the same
// connection, and a later SIGTERM writes every line. A signal that ended
// the process instead would lose what it had read and not yet written.
TEST(ServiceSignals, EachStopSignalWritesWhatWasSentAndExitsZero) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool stopped_first;
    bool stops;
  };
  const Case cases[] = {
      {"sigterm", {SIGTERM}, false, true},
      {"sigint", {SIGINT}, false, true},
      {"sighup", {SIGHUP}, false, false},
      {"sighup_while_stopped", {SIGHUP, SIGCONT}, true, false},
  };
  const int lines = 2000;
  // Sockets that take no byte of a record for this long are full: a stopped
  // reader frees no room, and a second is many rounds of a loaded kernel's
  // loopback.
  const double kFullAfterSeconds = 1;
  const double kStallSeconds = Client::kSendStallSeconds;
  // What the smallest socket buffers (16 KiB to send, 128 KiB to receive)
  // still hold: fewer would leave the case little to write.
  const int kAtLeastWhileStopped = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;
    ASSERT_TRUE(h.Start()) << h.Stderr();
    if (c.stopped_first) {
      ASSERT_TRUE(StopAndWait(h.pid()));
    }
    Client client(h.port());
    ASSERT_TRUE(client.ok());
    // A stopped service reads nothing: it is sent what the sockets take
    // for it (here about 2,000 records, on another kernel fewer), and the
    // first send that finds them full ends the sending, instead of waiting
    // for ever. A record cut there is no line that was sent.
    int sent = 0;
    while (sent < lines && client.Send(LineRecord(0, sent), c.stopped_first ? kFullAfterSeconds : kStallSeconds)) {
      ++sent;
    }
    if (c.stopped_first) {
      ASSERT_GE(sent, kAtLeastWhileStopped) << client.error();
      Figure(std::string("service_stop_") + c.name + "_records_sent", sent, "records");
    } else {
      ASSERT_EQ(sent, lines) << client.error();
    }
    if (!c.stopped_first) {
      // Every line read before the signal, some of them not yet written.
      ASSERT_TRUE(WaitFor([&] { return Counter(Statistics(h), "records") >= lines; }, 20)) << h.Stderr();
    }
    for (int signo : c.signals) h.Signal(signo);
    int more = 0;  // sent after the signal, on the same connection
    if (!c.stops) {
      EXPECT_TRUE(WaitFor([&] { return h.Stderr().find("reloaded") != std::string::npos; }, 20)) << h.Stderr();
      EXPECT_TRUE(h.Alive());
      while (sent + more < lines + 10 && client.Send(LineRecord(0, sent + more), kStallSeconds)) ++more;
      EXPECT_EQ(sent + more, lines + 10) << client.error();
      h.Signal(SIGTERM);
    }
    EXPECT_EQ(h.WaitForEnd(), 0) << h.Stderr();
    const int stop_signal = c.stops ? c.signals[0] : SIGTERM;
    EXPECT_NE(h.Stderr().find("stopping on signal " + std::to_string(stop_signal)), std::string::npos) << h.Stderr();
    sent += more;
    Tally t = ReadBack(h, 1, lines + 10).Finish([sent](int, int s) { return s < sent; });
    ExpectClean(t, std::string("service_stop_") + c.name);
    EXPECT_EQ(t.unexpected, 0u);
  }
}

using trq_test::MountTmpfs;
using trq_test::Unmount;

// Fills the file system of `path` up to `spare` bytes.
void Fill(const std::string& path, size_t spare) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  struct stat st;
  fstat(fd, &st);
  ftruncate(fd, st.st_size > static_cast<off_t>(spare) ? st.st_size - static_cast<off_t>(spare) : 0);
  close(fd);
}

bool EndsInWholeLine(const std::string& content) {
  return content.empty() || (content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0);
}

TEST(ServiceDisk, FullDiskDropsCountedAndWritingResumes) {
  ServiceHarness h;
  const std::string disk = h.root() + "/prod/LOG";
  mkdir((h.root() + "/prod").c_str(), 0755);
  if (!MountTmpfs(disk, "size=1m")) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno) << "): disk-full test skipped";
  }
  Unmount unmount(disk);
  // The fallback directory on the same small disk: when the log's own
  // directory is full, so is the fallback, and lines are dropped.
  const std::string fallback = disk + "/fallback";
  ASSERT_TRUE(h.Start({"--fallback-dir=" + fallback})) << h.Stderr();
  const int before = 2000, after = 200;
  Fill(disk + "/filler", 32 * 1024);
  {
    Client client(h.port());
    for (int s = 0; s < before; ++s) ASSERT_TRUE(client.Send(LineRecord(0, s)));
  }
  ASSERT_TRUE(WaitFor([&] { return Counter(Statistics(h), "records") >= before; }, 20));
  std::string full = Statistics(h);
  long dropped = Counter(full, "write-failed");
  Figure("service_disk_full_sent", before, "lines");
  Figure("service_disk_full_dropped_counted", static_cast<double>(dropped), "lines");
  EXPECT_GT(dropped, 0) << full;
  EXPECT_TRUE(h.Alive());
  // Space returns: after the service's pause, lines are written again.
  unlink((disk + "/filler").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  {
    Client client(h.port());
    for (int s = 0; s < after; ++s) ASSERT_TRUE(client.Send(LineRecord(1, s)));
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  LineChecker checker(2, before);
  size_t files = 0;
  for (const std::string& dir : {h.log_dir(kServiceLog), fallback + "/" + kServiceLog}) {
    for (const std::string& name : h.Files(kServiceLog, dir)) {
      std::string content = trqlogd_test::ReadFile(dir + "/" + name);
      EXPECT_TRUE(EndsInWholeLine(content)) << dir << "/" << name;
      checker.Feed(content);
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
  Tally t = checker.Finish([&](int c, int s) { return c == 1 && s < after; });
  Figure("service_disk_full_stored_before_free", static_cast<double>(t.unexpected), "lines");
  Figure("service_disk_full_lost_after_free", static_cast<double>(t.missing), "lines");
  // Every line of the full disk either stored or counted as dropped.
  EXPECT_EQ(static_cast<long>(t.unexpected) + dropped, before) << full;
  EXPECT_EQ(t.missing, 0u);
  EXPECT_EQ(t.torn, 0u);
  EXPECT_EQ(t.duplicates, 0u);
}

// The lowest sequence number of each client in `content` (the lines of
// suite_writer), or INT32_MAX for a client without a line there.
void LowestSeqs(const std::string& content, std::vector<int>* lowest) {
  for (size_t at = content.find(",SUITE,#"); at != std::string::npos; at = content.find(",SUITE,#", at + 1)) {
    int client = -1, seq = -1;
    if (sscanf(content.c_str() + at, ",SUITE,#%d:%d#", &client, &seq) != 2) continue;
    if (client < 0 || static_cast<size_t>(client) >= lowest->size()) continue;
    (*lowest)[static_cast<size_t>(client)] = std::min((*lowest)[static_cast<size_t>(client)], seq);
  }
}

// Writers fill a small disk many times over with a free-space floor: the
// oldest files go, each client's lines from its oldest one kept to its last
// are all there, in order, nothing is dropped or sent to the fallback, and
// the free space stays at the floor within what one file takes.
TEST(ServiceDisk, FreeSpaceFloorRemovesTheOldestFilesAndDropsNoLine) {
  ServiceHarness h;
  const std::string disk = h.root() + "/prod/LOG";
  mkdir((h.root() + "/prod").c_str(), 0755);
  const uint64_t disk_size = 4u << 20, file_size = 128u << 10, floor = disk_size / 4;
  if (!MountTmpfs(disk, "size=4m")) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno) << "): free-space floor test skipped";
  }
  Unmount unmount(disk);
  // The fallback on the same disk: a line that went there would have found
  // the log's directory full.
  const std::string fallback = disk + "/fallback";
  ASSERT_TRUE(
      h.Start({"--fallback-dir=" + fallback, "--max-file-size=" + std::to_string(file_size), "--keep-free=25%"}))
      << h.Stderr();
  // Four times the disk in lines of about 80 bytes.
  const int writers = 4;
  const int per_writer = static_cast<int>(4 * disk_size / LineText(0, 0).size() / writers);
  std::vector<std::unique_ptr<WriterProcess>> procs;
  for (int w = 0; w < writers; ++w) procs.push_back(std::make_unique<WriterProcess>(h.root(), w, per_writer, 0));
  uint64_t least_free = UINT64_MAX;
  while (std::any_of(procs.begin(), procs.end(), [](std::unique_ptr<WriterProcess>& p) { return p->Alive(); })) {
    struct statvfs fs;
    if (statvfs(disk.c_str(), &fs) == 0) least_free = std::min<uint64_t>(least_free, fs.f_bavail * fs.f_frsize);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(), "0");
  std::string stats = Statistics(h);
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  EXPECT_EQ(Counter(stats, "write-failed"), 0) << stats;
  EXPECT_EQ(Counter(stats, "fallback-lines"), 0) << stats;
  EXPECT_GT(Counter(stats, "floor"), 0) << stats;
  EXPECT_EQ(Counter(stats, "retention-remove-failures"), 0) << stats;
  EXPECT_TRUE(h.Files(kServiceLog, fallback + "/" + kServiceLog).empty());
  // Checked at every new file and when a write finds the disk full: below
  // the floor by at most the file being written and what is on its way.
  EXPECT_GE(least_free + 2 * file_size, floor) << "least free " << least_free;
  std::vector<int> lowest(writers, INT32_MAX);
  LineChecker checker(writers, per_writer);
  uint64_t stored = 0;
  std::vector<std::string> files = h.Files(kServiceLog);
  for (const std::string& name : files) {
    std::string content = trqlogd_test::ReadFile(h.log_dir(kServiceLog) + "/" + name);
    stored += content.size();
    LowestSeqs(content, &lowest);
    checker.Feed(content);
  }
  Tally t = checker.Finish([&](int c, int s) { return s >= lowest[static_cast<size_t>(c)] && procs[c]->Sent(s); });
  Figure("service_floor_sent", static_cast<double>(writers) * per_writer, "lines");
  Figure("service_floor_files_removed", static_cast<double>(Counter(stats, "floor")), "files");
  Figure("service_floor_stored", static_cast<double>(stored), "bytes");
  Figure("service_floor_least_free", static_cast<double>(least_free), "bytes");
  ExpectClean(t, "service_floor");
  // The oldest files went, and what is kept is more than a file. A writer
  // that finished early may have no line left; the one that sent last has
  // its last line kept, and with it every line of it since its oldest kept.
  EXPECT_NE(files.front().rfind(std::string(kServiceLog) + "1-", 0), 0u) << files.front();
  EXPECT_GT(stored, 2 * file_size);
  size_t last = 0;
  for (size_t c = 1; c < procs.size(); ++c) {
    if (procs[c]->ReturnedAtNs(per_writer - 1) > procs[last]->ReturnedAtNs(per_writer - 1)) last = c;
  }
  EXPECT_LT(lowest[last], per_writer) << "client " << last << ", the last to send, has no line kept";
}

TEST(ServiceDisk, UnusableLogDirectoryWritesToTheFallback) {
  ServiceHarness h;
  // "BLK": a file stands where its directory would be created.
  mkdir((h.root() + "/prod").c_str(), 0755);
  mkdir((h.root() + "/prod/LOG").c_str(), 0755);
  trqlogd_test::WriteFile(h.log_dir("BLK"), "in the way");
  // "RO": a read-only file system (even root cannot write it), where mounts
  // are permitted.
  bool read_only = MountTmpfs(h.log_dir("RO"), "size=64k", MS_RDONLY);
  std::unique_ptr<Unmount> unmount(read_only ? new Unmount(h.log_dir("RO")) : nullptr);
  if (!read_only) printf("mounting a tmpfs is not permitted here: the read-only directory case is skipped\n");
  ASSERT_TRUE(h.Start()) << h.Stderr();
  {
    Client client(h.port());
    for (int s = 0; s < 10; ++s) {
      ASSERT_TRUE(client.Send(LineRecord(0, s, "BLK")));
      if (read_only) {
        ASSERT_TRUE(client.Send(LineRecord(1, s, "RO")));
      }
    }
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  for (const char* log : {"BLK", "RO"}) {
    if (std::string(log) == "RO" && !read_only) continue;
    SCOPED_TRACE(log);
    LineChecker checker(2, 10);
    std::string dir = h.fallback() + "/" + log;
    for (const std::string& name : h.Files(log, dir)) checker.Feed(trqlogd_test::ReadFile(dir + "/" + name));
    int client = std::string(log) == "BLK" ? 0 : 1;
    Tally t = checker.Finish([&](int c, int) { return c == client; });
    EXPECT_EQ(t.lines, 10u);
    EXPECT_EQ(t.missing, 0u);
    EXPECT_EQ(t.torn, 0u);
  }
}

// The local date of `t` as yyyymmdd.
uint32_t LocalDate(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

TEST(ServiceClock, EachLineInTheFileOfItsOwnDate) {
  ServiceHarness h;
  // The service's clock about 3 s before the next local midnight.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  long to_midnight = 86400 - (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec);
  long offset = to_midnight - 3;
  ASSERT_TRUE(h.Start({"--clock-offset=" + std::to_string(offset)})) << h.Stderr();
  // Each line carries the service's date when it is sent; none is sent in
  // the half second around the change, where sending and reading could
  // fall on two sides of it.
  std::map<uint32_t, std::vector<int>> sent;
  int seq = 0;
  {
    Client client(h.port());
    Stopwatch watch;
    while (watch.seconds() < 5) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      double service_now = ts.tv_sec + ts.tv_nsec / 1e9 + offset;
      time_t whole = static_cast<time_t>(service_now);
      struct tm s;
      localtime_r(&whole, &s);
      double into_day = s.tm_hour * 3600.0 + s.tm_min * 60.0 + s.tm_sec + (service_now - whole);
      if (into_day > 0.25 && into_day < 86400 - 0.25) {
        uint32_t date = LocalDate(whole);
        std::string text = "1 date=" + std::to_string(date) + " seq=" + std::to_string(seq) + "\n";
        ASSERT_TRUE(client.Send(trqlogd_test::MakeRecord(kServiceLog, text)));
        sent[date].push_back(seq++);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(h.Stop(), 0) << h.Stderr();
  ASSERT_EQ(sent.size(), 2u) << "the run did not cross midnight";
  size_t misplaced = 0, found = 0;
  for (const std::string& name : h.Files(kServiceLog)) {
    uint32_t file_date = static_cast<uint32_t>(atol(name.c_str() + name.find('-') + 1));
    for (const std::string& line : trqlogd_test::Lines(trqlogd_test::ReadFile(h.log_dir(kServiceLog) + "/" + name))) {
      unsigned date = 0;
      int s = 0;
      if (sscanf(line.c_str(), "1 date=%u seq=%d", &date, &s) != 2) continue;
      ++found;
      if (date != file_date) ++misplaced;
    }
  }
  Figure("service_midnight_lines", seq, "lines");
  Figure("service_midnight_misplaced", static_cast<double>(misplaced), "lines");
  EXPECT_EQ(found, static_cast<size_t>(seq));
  EXPECT_EQ(misplaced, 0u);
}

#endif

}  // namespace
}  // namespace trq_suite
