// The real trqlogd as a helper process: a temporary directory with its own
// product top directory, and off Windows its own services file and
// registry store (on Windows the services entry goes into the system's
// services file for the harness's lifetime, and the top directory into the
// registry); the service listens on a free loopback port; Stop() ends it as
// a user does (SIGTERM; Ctrl+C on Windows) and says how it ended.
#ifndef TRQ_TEST_SUPPORT_SERVICE_HARNESS_H_
#define TRQ_TEST_SUPPORT_SERVICE_HARNESS_H_

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <signal.h>
#  include <sys/socket.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "child_process.h"
#include "log_file_name.h"
#include "log_service_contract.h"
#include "records.h"
#include "service_client.h"
#include "service_registration.h"
#include "temp_dir.h"
#include "test_socket.h"
#include "test_support.h"

namespace trqlogd_test {

#if defined(_WIN32)

// On Windows the service binds its port for itself alone, so no socket may
// hold it for the harness: a port that is free now.
inline uint16_t ReserveFreePort(trq_test::SocketHandle* hold) {
  *hold = trq_test::kNoSocket;
  return trq_test::FreeLoopbackPort();
}

#else

// The lowest port of the range the kernel picks a connecting socket's own
// port from (net/ipv4/ip_local_port_range).
inline uint16_t EphemeralPortsFrom() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return in >> low && low > 2048 && low <= 65535 ? static_cast<uint16_t>(low) : 32768;
}

// A free loopback port (in host order) below the kernel's range for
// automatic ports, held for the caller by a socket bound to it with
// SO_REUSEADDR (returned in *hold; close it when done). A port from that
// range can be taken while its service is down, by any program's bind to
// port 0 (or a client given it as its own port); held, it is refused to
// another harness's check below, while the service itself, binding with
// SO_REUSEADDR, can listen on it and listen again after a restart.
inline uint16_t ReserveFreePort(trq_test::SocketHandle* hold) {
  const uint16_t below = EphemeralPortsFrom();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> port(1024, below - 1u);
  auto bind_to = [](int s, uint16_t candidate) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(candidate);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  };
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t candidate = static_cast<uint16_t>(port(pick));
    // Bound without SO_REUSEADDR: free only when nothing holds it at all.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool is_free = probe >= 0 && bind_to(probe, candidate);
    if (probe >= 0) close(probe);
    if (!is_free) continue;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && bind_to(s, candidate)) {
      *hold = s;
      return candidate;
    }
    if (s >= 0) close(s);
  }
  *hold = -1;
  return trq_test::FreeLoopbackPort();
}

#endif

// How a service process ended: its exit status, or the signal that ended it.
// Compares equal to an exit status only when the process exited with it, and
// prints as "exit 0" or "ended by signal 1 (SIGHUP: Hangup)".
struct ServiceEnd {
  bool exited = false;
  int status = -1;  // the exit status when exited, else the signal (or -1)
  std::string Describe() const {
    if (exited) return "exit " + std::to_string(status);
    if (status <= 0) return "not ended by the harness";
#if defined(_WIN32)
    return "ended by " + std::to_string(status);
#else
    const char* abbrev = sigabbrev_np(status);
    return "ended by signal " + std::to_string(status) + " (SIG" + (abbrev ? abbrev : "?") + ": " + strsignal(status) +
           ")";
#endif
  }
  friend bool operator==(const ServiceEnd& end, int exit_status) { return end.exited && end.status == exit_status; }
  friend bool operator!=(const ServiceEnd& end, int exit_status) { return !(end == exit_status); }
  friend std::ostream& operator<<(std::ostream& out, const ServiceEnd& end) { return out << end.Describe(); }
};

// The path separator of the file names the service writes.
#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

class ServiceHarness {
 public:
  ServiceHarness() {
    port_ = ReserveFreePort(&port_hold_);
    top_ = temp_.native() + kSeparator + "prod";
    entry_ = std::make_unique<trq_test::ServiceEntry>(trq::log_service::RegisteredNumberFor(port_));
#if !defined(_WIN32)
    registry_ = temp_.native() + "/registry.db";
    setenv("TRQ_REGISTRY", registry_.c_str(), 1);
#endif
    trq_test::Text top = trq_test::W(top_);
    TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, trq_test::W("TESVOR").c_str(), trq_test::W("COMMON").c_str(),
                               nullptr, trq_test::W("TOP").c_str(), top.c_str(), 1);
  }
  ~ServiceHarness() {
    service_.Kill();
    if (port_hold_ != trq_test::kNoSocket) trq_test::CloseSocket(port_hold_);
  }

  // Starts trqlogd with these options (and a fallback and a state directory
  // in the temporary directory; given options come later and win) and waits
  // until it accepts connections.
  bool Start(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--state-dir=" + state_dir());
    options.insert(options.begin(), "--fallback-dir=" + fallback());
    options.insert(options.begin(), "--flush-interval=100");
    const size_t listening_before = CountListening();
    if (!service_.Start(TRQLOGD_PATH, options, "", stderr_path())) return false;
    // A start slowed by a loaded machine or a sanitizer is no failure: the
    // wait ends when the service accepts or exits, or after a minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Accepted, and by this start of the service: it says it listens
    // (another program on the port would accept too). One probe that gets
    // through, so that the service counts one connection for the start.
    bool accepted = false;
    while (std::chrono::steady_clock::now() < give_up) {
      if (!accepted) accepted = Client(port_).ok();
      if (accepted && CountListening() > listening_before) return true;
      if (!service_.Running()) {
        service_.Kill();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM (Ctrl+C on Windows), then how the service ended.
  ServiceEnd Stop() {
    if (!service_.Running()) return ServiceEnd();
    service_.Interrupt();
    return WaitForEnd();
  }

  // Waits for the service to end by itself (after a signal sent with
  // Signal()), and says how it ended.
  ServiceEnd WaitForEnd() {
    ServiceEnd end;
    if (!service_.Wait(&end.exited, &end.status)) {
      fprintf(stderr, "trqlogd could not be waited for\n");
      return ServiceEnd();
    }
    if (!end.exited) fprintf(stderr, "trqlogd %s\n", end.Describe().c_str());
    return end;
  }

#if !defined(_WIN32)
  void Signal(int signo) { service_.Signal(signo); }
  pid_t pid() const { return service_.pid(); }
#endif

  // SIGKILL (TerminateProcess): the service ends at once, with whatever it
  // held.
  void Kill() { service_.Kill(); }
  // True while the service process runs.
  bool Alive() { return service_.Running(); }

  uint16_t port() const { return port_; }
  std::string root() const { return temp_.native(); }
  std::string fallback() const { return temp_.native() + kSeparator + "fallback"; }
  std::string state_dir() const { return temp_.native() + kSeparator + "state"; }
  std::string log_dir(const std::string& log) const { return top_ + kSeparator + "LOG" + kSeparator + log; }
  std::string stderr_path() const { return temp_.native() + kSeparator + "trqlogd.err"; }
  std::string Stderr() const { return ReadFile(stderr_path()); }

  // Runs `trqlogd --stats` for this service's state directory (and `more`
  // options) to its end: its exit status, its standard output and error
  // together in `output` (LF line ends).
  int RunStats(std::string* output, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"--stats", "--state-dir=" + state_dir()};
    args.insert(args.end(), more.begin(), more.end());
    const std::string out = temp_.native() + kSeparator + "stats.out";
    remove(out.c_str());
    const int status = trq_test::RunToEnd(TRQLOGD_PATH, args, out);
    *output = ReadFile(out);
    // Written in the C runtime's text mode on Windows: CR LF there.
    for (size_t at = output->find("\r\n"); at != std::string::npos; at = output->find("\r\n", at)) output->erase(at, 1);
    return status;
  }

  // How many starts of the service have said that they listen.
  size_t CountListening() const {
    std::string err = Stderr();
    size_t n = 0;
    for (size_t at = err.find("listening on"); at != std::string::npos; at = err.find("listening on", at + 1)) ++n;
    return n;
  }

  // The files of a log in the reader's order (generation, then date).
  std::vector<std::string> Files(const std::string& log, const std::string& dir = "") const {
    // The names trqlogd writes, in the order the reader reads them.
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> found;
    for (const std::string& name : ListDir(dir.empty() ? log_dir(log) : dir)) {
      unsigned gen = 0, date = 0;
      char tail[8] = {};
      if (name.compare(0, log.size(), log) == 0 &&
          sscanf(name.c_str() + log.size(), "%u-%8u%7s", &gen, &date, tail) == 3 && std::string(tail) == ".log") {
        found.push_back({{trq::LogFileGenerationKey(static_cast<int32_t>(gen)), date}, name});
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
  }
  // Everything the log's files hold, in order.
  std::string Content(const std::string& log) const {
    std::string all;
    for (const std::string& name : Files(log)) all += ReadFile(log_dir(log) + kSeparator + name);
    return all;
  }

 private:
  TempDir temp_;
  uint16_t port_ = 0;
  trq_test::SocketHandle port_hold_ = trq_test::kNoSocket;  // keeps the port ours while the service is down
  std::string registry_, top_;
  std::unique_ptr<trq_test::ServiceEntry> entry_;
  trq_test::Program service_;
};

// The lines of a stored content (split at CR LF).
inline std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace trqlogd_test

#endif  // TRQ_TEST_SUPPORT_SERVICE_HARNESS_H_
