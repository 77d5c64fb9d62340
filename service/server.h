// The event loop of the log service: one thread, one epoll set with the
// listening socket, a signalfd and every connection. Connections are
// non-blocking and each ready one is read once a round, so a slow or
// stalled client holds up nobody; its partial record waits in its framer.
#ifndef TRQLOGD_SERVER_H_
#define TRQLOGD_SERVER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "framing.h"
#include "log_files.h"
#include "settings.h"
#include "stats.h"

namespace trqlogd {

class Server {
 public:
  Server(const Settings& settings, LogFiles& files, Stats& stats);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (port in network byte order, as it goes into
  // the socket address). False with a diagnostic when it cannot.
  bool Listen(uint16_t network_port);
  // Serves until SIGTERM or SIGINT; then writes what the connections had
  // sent, flushes and returns 0. Returns 1 when the loop cannot run.
  int Run();

 private:
  struct Connection {
    int fd = -1;
    uint64_t id = 0;
    size_t index = 0;  // in connections_
    RecordFramer framer;
    // The last log name that passed the check, to skip checking the same
    // name again for every record.
    char name[trq::record::kLogNameSize] = {};
    size_t name_length = 0;
    bool name_ok = false;
    std::string log;
  };

  void AcceptAll();
  void PauseAccepting(bool pause);
  enum class ReadResult { kRead, kNothing, kClosed };
  // Reads what the connection has, once; kClosed when it is closed now.
  ReadResult ReadOnce(Connection* c);
  void HandleRecord(Connection* c, const uint8_t* record);
  void CloseConnection(Connection* c);
  bool HandleSignals();  // true on a stop signal
  void Shutdown();

  const Settings& settings_;
  LogFiles& files_;
  Stats& stats_;
  int epoll_ = -1;
  int listener_ = -1;
  int signals_ = -1;
  bool accept_paused_ = false;
  uint64_t next_id_ = 0;
  std::vector<Connection*> connections_;
  std::vector<uint8_t> buffer_;
  size_t round_bytes_ = 0;
};

}  // namespace trqlogd

#endif  // TRQLOGD_SERVER_H_
