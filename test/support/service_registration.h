// The tests' registration of the log service: its services entry
// (log_service_contract.h) in the services database for the life of a
// scope. Off Windows it writes a services file in a temporary directory and
// points TRQ_SERVICES at it. On Windows (under Wine) it puts the entry into
// the system's own services file (drivers\etc\services below the system
// directory), and puts the file's old contents back at the end.
#ifndef TRQ_TEST_SUPPORT_SERVICE_REGISTRATION_H_
#define TRQ_TEST_SUPPORT_SERVICE_REGISTRATION_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "log_service_contract.h"

namespace trq_test {

class TempDir;

class ServiceEntry {
 public:
  // Registers `registeredPort`/tcp; 0 registers nothing (the name is then
  // unknown to the database).
  explicit ServiceEntry(uint16_t registeredPort);
  ~ServiceEntry();
  ServiceEntry(const ServiceEntry&) = delete;
  ServiceEntry& operator=(const ServiceEntry&) = delete;

  // The port to register so that the library, which exchanges the two bytes
  // of the registered number, reaches `listeningPort`.
  static uint16_t RegisteredFor(uint16_t listeningPort) { return trq::log_service::RegisteredNumberFor(listeningPort); }

 private:
  std::string path_;
  std::string saved_;
  bool had_file_ = false;
  std::unique_ptr<TempDir> dir_;  // off Windows: where the services file is
};

}  // namespace trq_test

#endif
