// A private rsyslog as the collector of the forwarding tests: its own
// configuration, work directory and pid file in a temporary directory,
// receiving over RELP (imrelp), TCP (imtcp), TLS (imtcp with the gtls
// driver, a certificate made by the test's own authority) and RELP over TLS
// (imrelp with tls on) on loopback ports reserved for it, and writing every
// message as it came (%rawmsg%) to one file per input.
#ifndef TRQLOGD_TESTS_FORWARD_COLLECTOR_H_
#define TRQLOGD_TESTS_FORWARD_COLLECTOR_H_

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.h"
#include "suite_support.h"
#include "temp_dir.h"

namespace trqlogd_test {

inline bool RunQuietly(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline bool HaveRsyslog() {
  return access("/usr/sbin/rsyslogd", X_OK) == 0 && RunQuietly("command -v certtool") &&
         access("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so", R_OK) == 0 &&
         access("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_gtls.so", R_OK) == 0;
}

// The name in the client certificate that MakeCertificates makes.
constexpr char kClientName[] = "forward.client";

// A certificate authority, a server certificate for the name localhost
// (and no address, so that a connection to 127.0.0.1 by its address finds
// the name wrong) and a client certificate for kClientName, made with
// certtool in `dir`: ca.pem, server.pem, server.key, client.pem, client.key.
inline bool MakeCertificates(const std::string& dir) {
  WriteFile(dir + "/ca.tmpl", "cn = \"forward test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
  WriteFile(dir + "/server.tmpl",
            "cn = \"localhost\"\ndns_name = \"localhost\"\ntls_www_server\n"
            "signing_key\nencryption_key\nexpiration_days = 2\n");
  WriteFile(dir + "/client.tmpl", std::string("cn = \"") + kClientName + "\"\ndns_name = \"" + kClientName +
                                      "\"\ntls_www_client\nsigning_key\nencryption_key\nexpiration_days = 2\n");
  const std::string d = "'" + dir + "'";
  auto signed_by_ca = [&d](const char* name) {
    return RunQuietly("certtool --generate-privkey --outfile " + d + "/" + name + ".key") &&
           RunQuietly("certtool --generate-certificate --load-privkey " + d + "/" + name +
                      ".key --load-ca-certificate " + d + "/ca.pem --load-ca-privkey " + d + "/ca.key --template " + d +
                      "/" + name + ".tmpl --outfile " + d + "/" + name + ".pem");
  };
  return RunQuietly("certtool --generate-privkey --outfile " + d + "/ca.key") &&
         RunQuietly("certtool --generate-self-signed --load-privkey " + d + "/ca.key --template " + d +
                    "/ca.tmpl --outfile " + d + "/ca.pem") &&
         signed_by_ca("server") && signed_by_ca("client");
}

inline uint16_t FreePort() {
  trq_test::SocketHandle hold = trq_test::kNoSocket;
  uint16_t port = ReserveFreePort(&hold);
  if (hold != trq_test::kNoSocket) trq_test::CloseSocket(hold);
  return port;
}

class Collector {
 public:
  // imrelp with GnuTLS (Debian's librelp) checks the client's certificate
  // whenever TLS is on: kRelpTls takes only clients with a certificate of
  // the test's authority for kClientName.
  enum Input { kRelp, kTcp, kTls, kRelpTls, kInputs };

  Collector() {
    temp_.MakeDir("work");
    for (int i = 0; i < kInputs; ++i) {
      WriteFile(dir() + "/" + kNames[i] + ".log", "");
      ports_[i] = FreePort();
    }
    certificates_ = MakeCertificates(dir());
    const std::string d = dir();
    std::string conf = "global(workDirectory=\"" + d + "/work\" defaultNetstreamDriverCAFile=\"" + d +
                       "/ca.pem\" defaultNetstreamDriverCertFile=\"" + d +
                       "/server.pem\" defaultNetstreamDriverKeyFile=\"" + d +
                       "/server.key\" maxMessageSize=\"64k\")\n"
                       "main_queue(queue.workerThreads=\"1\")\n"
                       "module(load=\"imrelp\")\nmodule(load=\"imtcp\")\n"
                       "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    for (const char* name : kNames) {
      conf += std::string("ruleset(name=\"") + name + "\") { action(type=\"omfile\" file=\"" + d + "/" + name +
              ".log\" template=\"raw\") }\n";
    }
    conf += "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kRelp]) +
            "\" ruleset=\"relp\")\n";
    conf +=
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kTcp]) + "\" ruleset=\"tcp\")\n";
    conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kTls]) +
            "\" ruleset=\"tls\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n";
    conf += "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + std::to_string(ports_[kRelpTls]) +
            "\" ruleset=\"relp_tls\" tls=\"on\" tls.caCert=\"" + d + "/ca.pem\" tls.myCert=\"" + d +
            "/server.pem\" tls.myPrivKey=\"" + d + "/server.key\" tls.authMode=\"name\" tls.permittedPeer=[\"" +
            kClientName + "\"])\n";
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
      bool all = true;
      for (int i = 0; i < kInputs && all; ++i) all = Client(ports_[i]).ok();
      if (all) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM: rsyslog writes what it took and exits. One that has not ended
  // a minute later is killed and false says so: a test never waits for ever.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    for (;;) {
      const pid_t r = waitpid(pid_, nullptr, WNOHANG);
      ended = r == pid_ || r < 0;
      if (ended || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      fprintf(stderr, "rsyslogd did not end within 60 s of SIGTERM; killed\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended;
  }

  bool Restart() { return Stop() && Start(); }

  uint16_t port(Input input) const { return ports_[input]; }
  std::string url(Input input) const {
    const char* const schemes[] = {
        "relp://127.0.0.1:", "tcp://127.0.0.1:", "tls://localhost:", "relp+tls://localhost:"};
    return schemes[input] + std::to_string(ports_[input]);
  }
  std::string dir() const { return temp_.native(); }
  std::string ca_file() const { return dir() + "/ca.pem"; }
  std::string client_cert() const { return dir() + "/client.pem"; }
  std::string client_key() const { return dir() + "/client.key"; }
  std::string Received(Input input) const { return ReadFile(dir() + "/" + kNames[input] + ".log"); }
  std::string Stderr() const { return ReadFile(dir() + "/rsyslogd.err"); }

 private:
  // Each input's ruleset and file.
  static constexpr const char* kNames[kInputs] = {"relp", "tcp", "tls", "relp_tls"};

  TempDir temp_;
  uint16_t ports_[kInputs] = {};
  bool certificates_ = false;
  pid_t pid_ = -1;
};

// The input's name in test names ("Relp", "Tcp", "Tls", "RelpTls"); as
// GoogleTest's printer of the parameter, it names the input in the test list.
inline const char* InputName(Collector::Input input) {
  static constexpr const char* kInputNames[Collector::kInputs] = {"Relp", "Tcp", "Tls", "RelpTls"};
  return input >= 0 && input < Collector::kInputs ? kInputNames[input] : "NoInput";
}
inline void PrintTo(Collector::Input input, std::ostream* os) { *os << InputName(input); }

// Waits until `done` holds, for at most `seconds`.
inline bool WaitUntil(const std::function<bool()>& done, int seconds) { return trq_suite::WaitFor(done, seconds); }

}  // namespace trqlogd_test

#endif  // TRQLOGD_TESTS_FORWARD_COLLECTOR_H_
