// A service manager's notification socket, as a test holds it: an AF_UNIX
// datagram socket bound to a path or to an abstract name ("@..."), whose
// name goes into NOTIFY_SOCKET of the service the test starts.
#ifndef TRQ_TEST_SUPPORT_MANAGER_SOCKET_H_
#define TRQ_TEST_SUPPORT_MANAGER_SOCKET_H_

#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace trq_test {

class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return;
    memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;  // the path's terminator
    }
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) close(fd_);
    if (bound_ && name_[0] == '/') unlink(name_.c_str());
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, or "(none)" when none comes within `ms`.
  std::string Next(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "(none)";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "(failed)" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_MANAGER_SOCKET_H_
