// What the library's log writers and the log service (trqlogd) agree on to
// find each other: the services entry both look up, the port that entry
// gives, and where the services database is. The library connects by it
// (LogInit.cpp), the service listens by it (service/main.cpp) and its
// installer registers it (service/services_file_edit.cpp), the tools explain
// it (tools/common/no_service_explanation.cpp) and the tests register it
// (test/support/service_registration.cpp). Header-only, on every target's
// include path; the lookup itself is os::LookupServicePort.
#ifndef TRQ_LOG_SERVICE_CONTRACT_H_
#define TRQ_LOG_SERVICE_CONTRACT_H_

#include <stdint.h>

#include "os/os.h"

// The services files' locations as string literals, so that the messages
// that name them are made from the same spelling (narrow and wide).
//
// Off Windows the services(5)-format file that this variable names is read
// before the system's database.
#define TRQ_SERVICES_VARIABLE    "TRQ_SERVICES"
#define TRQ_SYSTEM_SERVICES_FILE "/etc/services"
// On Windows the database is this file below the system directory
// (%SystemRoot%\System32).
#define TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY "\\drivers\\etc\\services"

namespace trq {
namespace log_service {

// The services entry: KTESvorlog/tcp.
constexpr char kServiceName[] = "KTESvorlog";
constexpr char kProtocol[] = "tcp";

// The number the installer registers and the messages suggest.
constexpr unsigned kInstalledPort = 5000;

constexpr char kServicesVariable[] = TRQ_SERVICES_VARIABLE;
constexpr char kSystemServicesFile[] = TRQ_SYSTEM_SERVICES_FILE;
constexpr char kServicesBelowSystemDirectory[] = TRQ_SERVICES_BELOW_SYSTEM_DIRECTORY;

// The entry as the services database gives it: in network byte order, 0
// when the database has none. On Windows the socket library must have been
// started.
inline uint16_t LookupEntry() { return os::LookupServicePort(kServiceName, kProtocol); }

// The port, in network byte order, that the library connects to and the
// service listens at for `entry` (LookupEntry's value): the entry passes
// through one more host-to-network conversion, so on the little-endian
// machines both run on the connection goes to the registered number with
// its two bytes exchanged (5000/tcp is reached at 34835). Deployed services
// listen there; keep it so.
inline uint16_t PortOfEntry(uint16_t entry) { return os::HostToNetwork16(entry); }

// A port or an entry in network byte order as a number to show (ntohs): the
// conversion is its own inverse.
inline uint16_t HostOrder(uint16_t network) { return os::HostToNetwork16(network); }

// The number to register so that the library reaches `port` (host byte
// order): `port` with its two bytes exchanged. The exchange is its own
// inverse: the same function gives the port of a registered number.
constexpr uint16_t RegisteredNumberFor(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

}  // namespace log_service
}  // namespace trq

#endif  // TRQ_LOG_SERVICE_CONTRACT_H_
