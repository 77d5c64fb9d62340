// What the service suite's tests share: the real trqlogd in a temporary
// directory of its own (service_harness.h), writer processes, raw clients
// that send numbered records, the look at the service's descriptors and
// memory and at the bytes waiting in its sockets, and the read-back of a
// log's files through the oracle. On Windows the looks into the service
// process (/proc) and its statistics on SIGUSR1 are not there.
#ifndef TRQ_TEST_SUITE_SERVICE_FIXTURE_H_
#define TRQ_TEST_SUITE_SERVICE_FIXTURE_H_

#if defined(_WIN32)
#  include <winsock2.h>  // before anything brings windows.h
#else
#  include <dirent.h>
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "numbered_lines.h"
#include "service_harness.h"
#include "suite_support.h"

namespace trq_suite {

using trqlogd_test::Bytes;
using trqlogd_test::Client;
using trqlogd_test::ServiceHarness;

#if defined(_WIN32)
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

// The record of line `seq` of client `client`, as the library sends it.
inline Bytes LineRecord(int client, int seq, const std::string& log = kServiceLog) {
  return trqlogd_test::MakeRecord(log, LineText(client, seq), trq::record::kPutLine, "", kServiceInit);
}

#if !defined(_WIN32)

// True for a descriptor that the service holds for a moment while it
// replaces a file of its state directory (the temporary files of the
// statistics file and its Prometheus text about once a second; the
// directory itself when forwarding positions are flushed): its own, never
// left open, and not counted where a test compares descriptors at rest.
inline bool IsStatisticsWrite(const std::string& target) {
  auto ends_with = [&target](const std::string& tail) {
    return target.size() >= tail.size() && target.compare(target.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with("/state") || ends_with("/state/trqlogd.stats.tmp") || ends_with("/state/trqlogd.prom.tmp");
}

// Open descriptors of a process. One closed between the listing and its
// reading is no longer open and not counted.
inline int OpenFds(pid_t pid) {
  int n = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      const ssize_t length = readlink((path + "/" + e->d_name).c_str(), target, sizeof target - 1);
      n += length > 0 && !IsStatisticsWrite(std::string(target, static_cast<size_t>(length))) ? 1 : 0;
    }
    closedir(d);
  }
  return n;
}

// What a process's descriptors point at, for a failure message.
inline std::string FdTargets(pid_t pid) {
  std::string out, dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : trqlogd_test::ListDir(dir)) {
    char target[512] = {};
    ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;  // closed since the listing: no longer open
    out += name + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
  }
  return out;
}

// Resident memory of a process in KiB.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// Bytes that wait in the loopback sockets of connections to `port`: those
// the service has not read yet and those still in its clients' send queues.
inline long QueuedBytes(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  long total = 0;
  while (std::getline(in, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (sscanf(line.c_str(), " %*d: %*8X:%X %*8X:%X %X %lX:%lX", &local_port, &remote_port, &state, &tx, &rx) != 5) {
      continue;
    }
    if (local_port == port) total += static_cast<long>(rx);   // the service's side
    if (remote_port == port) total += static_cast<long>(tx);  // the clients' side
  }
  return total;
}

// Whether a connection to `port` (either side) is still open or being opened:
// listening, established or half-open. Sockets that have seen their peer's
// FIN or reset, or that wait out their close, do not count.
inline bool OpenConnections(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    if (sscanf(line.c_str(), " %*d: %*8X:%X %*8X:%X %X", &local_port, &remote_port, &state) != 3) continue;
    const bool open = state == 0x01 || state == 0x02 || state == 0x03 || state == 0x0A;  // ESTABLISHED, SYN_*, LISTEN
    if (open && (local_port == port || remote_port == port)) return true;
  }
  return false;
}

// True when every thread of a process is stopped (state T in its stat).
inline bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names = trqlogd_test::ListDir(tasks);
  for (const std::string& tid : names) {
    std::string stat = trqlogd_test::ReadFile(tasks + "/" + tid + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') return false;
  }
  return !names.empty();
}

// The largest size Linux lets a TCP socket buffer grow to, from a sysctl such
// as net/ipv4/tcp_wmem ("min default max"); `fallback` when unreadable.
inline long TcpBufferMax(const std::string& sysctl, long fallback) {
  std::ifstream in("/proc/sys/" + sysctl);
  long low = 0, normal = 0, high = 0;
  return in >> low >> normal >> high ? high : fallback;
}

#endif

// Now on the steady clock, in nanoseconds, as suite_writer records it.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A writer process (suite_writer): `count` numbered lines at `rate` lines
// per second (0: at full speed).
class WriterProcess {
 public:
  // With `hold`, the writer keeps its connection after its last line until
  // the file `hold` exists.
  WriterProcess(const std::string& dir, int client, int count, double rate, bool wait_for_service = false,
                const std::string& hold = "")
      : client_(client),
        count_(count),
        status_(dir + "/writer" + std::to_string(client) + ".status"),
        out_(dir + "/writer" + std::to_string(client) + ".out") {
    std::vector<std::string> args = {std::to_string(client), std::to_string(count), std::to_string(rate), status_};
    if (wait_for_service) args.push_back("--wait-for-service");
    if (!hold.empty()) args.insert(args.end(), {"--hold", hold});
    trqlogd_test::WriteFile(out_, "");
    started_ = process_.Start(SUITE_WRITER_PATH, args, out_, "");
  }
  bool Alive() { return process_.Running(); }
#if !defined(_WIN32)
  void Signal(int signo) { process_.Signal(signo); }
  pid_t pid() const { return process_.pid(); }
#endif
  // Waits for the end (at most `seconds`, then it is killed); the status:
  // 0 for a normal exit with 0, otherwise what ended it.
  std::string Wait(double seconds = 120) {
    if (!started_) return "not started";
    Stopwatch watch;
    while (process_.Running()) {
      if (watch.seconds() > seconds) {
        process_.Kill();
        return "killed after " + std::to_string(seconds) + " s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool exited = false;
    int status = -1;
    if (!process_.Wait(&exited, &status)) return "not waited for";
    if (!exited) return "ended by signal " + std::to_string(status);
    return status == 0 ? "0" : "exit " + std::to_string(status);
  }
  // After Wait: whether line `seq` was taken by the transport.
  bool Sent(int seq) {
    if (status_bytes_.empty()) status_bytes_ = trqlogd_test::ReadFile(status_);
    return seq < static_cast<int>(status_bytes_.size()) && status_bytes_[static_cast<size_t>(seq)] == '1';
  }
  // After Wait: when the send of line `seq` returned, in nanoseconds of the
  // steady clock (SteadyNowNs); 0 when the writer did not get so far.
  int64_t ReturnedAtNs(int seq) {
    if (times_bytes_.empty()) times_bytes_ = trqlogd_test::ReadFile(status_ + ".times");
    int64_t at = 0;
    size_t offset = static_cast<size_t>(seq) * sizeof at;
    if (seq >= 0 && offset + sizeof at <= times_bytes_.size()) memcpy(&at, times_bytes_.data() + offset, sizeof at);
    return at;
  }
  // After Wait: the longest single call, in ms, from the writer's summary.
  double LongestMs() const {
    std::string out = trqlogd_test::ReadFile(out_);
    size_t at = out.find("longest_ms=");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 11);
  }
  long Refused() const {
    std::string out = trqlogd_test::ReadFile(out_);
    size_t at = out.find("refused=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 8);
  }
  int client() const { return client_; }
  int count() const { return count_; }

 private:
  int client_;
  int count_;
  std::string status_, out_, status_bytes_, times_bytes_;
  trq_test::Program process_;
  bool started_ = false;
};

// The log's files read back through the oracle.
inline LineChecker ReadBack(const ServiceHarness& h, int clients, int per_client,
                            const std::string& log = kServiceLog) {
  LineChecker checker(clients, per_client);
  for (const std::string& name : h.Files(log)) checker.Feed(trqlogd_test::ReadFile(h.log_dir(log) + "/" + name));
  return checker;
}

// Lines stored of the log so far (whole lines of its files).
inline size_t StoredLines(const ServiceHarness& h, const std::string& log = kServiceLog) {
  size_t n = 0;
  for (const std::string& name : h.Files(log)) {
    std::string content = trqlogd_test::ReadFile(h.log_dir(log) + "/" + name);
    for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2)) ++n;
  }
  return n;
}

#if !defined(_WIN32)
// The statistics line the service prints on SIGUSR1 (the newest one).
inline std::string Statistics(ServiceHarness& h) {
  size_t before = h.Stderr().size();
  h.Signal(SIGUSR1);
  std::string err;
  WaitFor(
      [&] {
        err = h.Stderr();
        return err.find("statistics:", before) != std::string::npos &&
               err.find('\n', err.find("statistics:", before)) != std::string::npos;
      },
      5);
  size_t at = err.rfind("statistics:");
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}
#endif

// One counter of a statistics line ("records=12" gives 12 for "records").
inline long Counter(const std::string& statistics, const std::string& name) {
  size_t at = statistics.find(" " + name + "=");
  if (at == std::string::npos) at = statistics.find("[" + name + "=");
  return at == std::string::npos ? -1 : atol(statistics.c_str() + at + name.size() + 2);
}

// Expectations on a tally, with its figures.
inline void ExpectClean(const Tally& t, const std::string& figure_prefix) {
  Figure(figure_prefix + "_missing", static_cast<double>(t.missing), "lines");
  Figure(figure_prefix + "_duplicates", static_cast<double>(t.duplicates), "lines");
  Figure(figure_prefix + "_reordered", static_cast<double>(t.reordered), "lines");
  Figure(figure_prefix + "_torn", static_cast<double>(t.torn), "lines");
  EXPECT_EQ(t.missing, 0u);
  EXPECT_EQ(t.duplicates, 0u);
  EXPECT_EQ(t.reordered, 0u);
  EXPECT_EQ(t.torn, 0u);
}

}  // namespace trq_suite

#endif  // TRQ_TEST_SUITE_SERVICE_FIXTURE_H_
