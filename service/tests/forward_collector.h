// A private rsyslog as the collector of the forwarding tests: its own
// configuration, work directory and pid file in a temporary directory,
// receiving over RELP (imrelp), TCP (imtcp) and TLS (imtcp with the gtls
// driver, a certificate made by the test's own authority) on loopback ports
// reserved for it, and writing every message as it came (%rawmsg%) to one
// file per input.
#ifndef TRQLOGD_TESTS_FORWARD_COLLECTOR_H_
#define TRQLOGD_TESTS_FORWARD_COLLECTOR_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"
#include "temp_dir.h"

namespace trqlogd_test {

inline bool RunQuietly(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline bool HaveRsyslog() {
  return access("/usr/sbin/rsyslogd", X_OK) == 0 && RunQuietly("command -v certtool") &&
         access("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so", R_OK) == 0 &&
         access("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_gtls.so", R_OK) == 0;
}

// A certificate authority and a server certificate for the name localhost
// (and no address, so that a connection to 127.0.0.1 by its address finds
// the name wrong), made with certtool in `dir`: ca.pem, server.pem, server.key.
inline bool MakeCertificates(const std::string& dir) {
  WriteFile(dir + "/ca.tmpl", "cn = \"forward test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
  WriteFile(dir + "/server.tmpl",
            "cn = \"localhost\"\ndns_name = \"localhost\"\ntls_www_server\n"
            "signing_key\nencryption_key\nexpiration_days = 2\n");
  const std::string d = "'" + dir + "'";
  return RunQuietly("certtool --generate-privkey --outfile " + d + "/ca.key") &&
         RunQuietly("certtool --generate-self-signed --load-privkey " + d + "/ca.key --template " + d +
                    "/ca.tmpl --outfile " + d + "/ca.pem") &&
         RunQuietly("certtool --generate-privkey --outfile " + d + "/server.key") &&
         RunQuietly("certtool --generate-certificate --load-privkey " + d + "/server.key --load-ca-certificate " + d +
                    "/ca.pem --load-ca-privkey " + d + "/ca.key --template " + d + "/server.tmpl --outfile " + d +
                    "/server.pem");
}

inline uint16_t FreePort() {
  trq_test::SocketHandle hold = trq_test::kNoSocket;
  uint16_t port = ReserveFreePort(&hold);
  if (hold != trq_test::kNoSocket) trq_test::CloseSocket(hold);
  return port;
}

class Collector {
 public:
  enum Input { kRelp, kTcp, kTls };

  Collector() {
    WriteFile(dir() + "/relp.log", "");
    WriteFile(dir() + "/tcp.log", "");
    WriteFile(dir() + "/tls.log", "");
    temp_.MakeDir("work");
    ports_[kRelp] = FreePort();
    ports_[kTcp] = FreePort();
    ports_[kTls] = FreePort();
    certificates_ = MakeCertificates(dir());
    const std::string d = dir();
    std::string conf = "global(workDirectory=\"" + d + "/work\" defaultNetstreamDriverCAFile=\"" + d +
                       "/ca.pem\" defaultNetstreamDriverCertFile=\"" + d +
                       "/server.pem\" defaultNetstreamDriverKeyFile=\"" + d +
                       "/server.key\" maxMessageSize=\"64k\")\n"
                       "main_queue(queue.workerThreads=\"1\")\n"
                       "module(load=\"imrelp\")\nmodule(load=\"imtcp\")\n"
                       "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    const char* const names[] = {"relp", "tcp", "tls"};
    for (int i = 0; i < 3; ++i) {
      conf += std::string("ruleset(name=\"") + names[i] + "\") { action(type=\"omfile\" file=\"" + d + "/" + names[i] +
              ".log\" template=\"raw\") }\n";
    }
    conf += "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kRelp]) +
            "\" ruleset=\"relp\")\n";
    conf +=
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kTcp]) + "\" ruleset=\"tcp\")\n";
    conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kTls]) +
            "\" ruleset=\"tls\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n";
    WriteFile(dir() + "/rsyslog.conf", conf);
  }
  ~Collector() { Stop(); }

  bool certificates() const { return certificates_; }

  // Starts rsyslogd in the foreground (a child of the test) and waits until
  // it accepts on every port.
  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string err = dir() + "/rsyslogd.err";
      FILE* f = freopen(err.c_str(), "a", stderr);
      (void)f;
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", (dir() + "/rsyslog.conf").c_str(), "-i",
            (dir() + "/rsyslogd.pid").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (Client(ports_[kRelp]).ok() && Client(ports_[kTcp]).ok() && Client(ports_[kTls]).ok()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM: rsyslog writes what it took and exits.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool Restart() {
    Stop();
    return Start();
  }

  uint16_t port(Input input) const { return ports_[input]; }
  std::string url(Input input) const {
    const char* scheme = input == kRelp ? "relp://127.0.0.1:" : input == kTcp ? "tcp://127.0.0.1:" : "tls://localhost:";
    return scheme + std::to_string(ports_[input]);
  }
  std::string dir() const { return temp_.native(); }
  std::string ca_file() const { return dir() + "/ca.pem"; }
  std::string Received(Input input) const {
    const char* const names[] = {"relp", "tcp", "tls"};
    return ReadFile(dir() + "/" + names[input] + ".log");
  }
  std::string Stderr() const { return ReadFile(dir() + "/rsyslogd.err"); }

 private:
  TempDir temp_;
  uint16_t ports_[3] = {};
  bool certificates_ = false;
  pid_t pid_ = -1;
};

// Waits until `done` holds, looking every 100 ms, for at most `seconds`.
inline bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace trqlogd_test

#endif  // TRQLOGD_TESTS_FORWARD_COLLECTOR_H_
