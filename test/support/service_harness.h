// The real trqlogd as a helper process: a temporary directory with its own
// services file, registry store and product top directory; the service
// listens on a free loopback port; Stop() ends it with SIGTERM and says how
// it ended.
#ifndef TRQ_TEST_SUPPORT_SERVICE_HARNESS_H_
#define TRQ_TEST_SUPPORT_SERVICE_HARNESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TRQCommon.h"
#include "log_file_name.h"
#include "records.h"
#include "temp_dir.h"
#include "test_socket.h"
#include "test_support.h"

namespace trqlogd_test {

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
inline uint16_t ReserveFreePort(int* hold) {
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

// How a service process ended: its exit status, or the signal that ended it.
// Compares equal to an exit status only when the process exited with it, and
// prints as "exit 0" or "ended by signal 1 (SIGHUP: Hangup)".
struct ServiceEnd {
  bool exited = false;
  int status = -1;  // the exit status when exited, else the signal (or -1)
  std::string Describe() const {
    if (exited) return "exit " + std::to_string(status);
    if (status <= 0) return "not ended by the harness";
    const char* abbrev = sigabbrev_np(status);
    return "ended by signal " + std::to_string(status) + " (SIG" + (abbrev ? abbrev : "?") + ": " + strsignal(status) +
           ")";
  }
  friend bool operator==(const ServiceEnd& end, int exit_status) { return end.exited && end.status == exit_status; }
  friend bool operator!=(const ServiceEnd& end, int exit_status) { return !(end == exit_status); }
  friend std::ostream& operator<<(std::ostream& out, const ServiceEnd& end) { return out << end.Describe(); }
};

inline uint16_t Swap(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A blocking client connection to the service.
class Client {
 public:
  explicit Client(uint16_t port, bool no_delay = false) {
    trq_test::SocketHandle s = trq_test::ConnectToLoopback(port);
    fd_ = s == trq_test::kNoSocket ? -1 : static_cast<int>(s);
    int one = 1;
    if (fd_ >= 0 && no_delay) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }
  // True when the service has closed the connection (waits up to 5 s).
  bool ClosedByPeer() {
    struct timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class ServiceHarness {
 public:
  ServiceHarness() {
    port_ = ReserveFreePort(&port_hold_);
    services_ = temp_.native() + "/services";
    WriteFile(services_, "# test services\nKTESvorlog " + std::to_string(Swap(port_)) + "/tcp\n");
    registry_ = temp_.native() + "/registry.db";
    top_ = temp_.native() + "/prod";
    setenv("TRQ_REGISTRY", registry_.c_str(), 1);
    setenv("TRQ_SERVICES", services_.c_str(), 1);
    trq_test::Text top = trq_test::W(top_);
    TRQSetCommonRegistryString(HKEY_LOCAL_MACHINE, trq_test::W("TESVOR").c_str(), trq_test::W("COMMON").c_str(),
                               nullptr, trq_test::W("TOP").c_str(), top.c_str(), 1);
  }
  ~ServiceHarness() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (port_hold_ >= 0) close(port_hold_);
  }

  // Starts trqlogd with these options (and a fallback directory in the
  // temporary directory) and waits until it accepts connections.
  bool Start(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--fallback-dir=" + fallback());
    options.insert(options.begin(), "--flush-interval=100");
    std::string err = stderr_path();
    const size_t listening_before = CountListening();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(TRQLOGD_PATH)};
      for (std::string& o : options) argv.push_back(&o[0]);
      argv.push_back(nullptr);
      execv(TRQLOGD_PATH, argv.data());
      _exit(127);
    }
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
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // SIGTERM, then how the service ended.
  ServiceEnd Stop() {
    if (pid_ <= 0) return ServiceEnd();
    kill(pid_, SIGTERM);
    return WaitForEnd();
  }

  // Waits for the service to end by itself (after a signal sent with
  // Signal()), and says how it ended.
  ServiceEnd WaitForEnd() {
    ServiceEnd end;
    if (pid_ <= 0) return end;
    int status = 0;
    pid_t ended;
    do {
      ended = waitpid(pid_, &status, 0);
    } while (ended < 0 && errno == EINTR);
    pid_ = -1;
    if (ended < 0) {
      fprintf(stderr, "trqlogd could not be waited for: %s\n", strerror(errno));
      return end;
    }
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    if (!end.exited) fprintf(stderr, "trqlogd %s\n", end.Describe().c_str());
    return end;
  }

  void Signal(int signo) { kill(pid_, signo); }

  // SIGKILL: the service ends at once, with whatever it held.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // True while the service process runs.
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

  uint16_t port() const { return port_; }
  std::string root() const { return temp_.native(); }
  std::string fallback() const { return temp_.native() + "/fallback"; }
  std::string log_dir(const std::string& log) const { return top_ + "/LOG/" + log; }
  std::string stderr_path() const { return temp_.native() + "/trqlogd.err"; }
  std::string Stderr() const { return ReadFile(stderr_path()); }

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
    for (const std::string& name : Files(log)) all += ReadFile(log_dir(log) + "/" + name);
    return all;
  }

 private:
  TempDir temp_;
  uint16_t port_ = 0;
  int port_hold_ = -1;  // keeps the port ours while the service is down
  std::string services_, registry_, top_;
  pid_t pid_ = -1;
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
