#include "common/log_service_entry.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/display_path.h"
#include "os/os.h"

namespace {

constexpr char kName[] = "KTESvorlog";
constexpr char kProtocol[] = "tcp";
constexpr unsigned kExamplePort = 5000;

// The services files that the lookup reads, in its order.
std::string ServicesFiles() {
#if defined(_WIN32)
  const char* root = getenv("SystemRoot");
  return trq_tools::DisplayPath(std::string(root != nullptr && *root != '\0' ? root : "C:\\Windows") +
                                "\\System32\\drivers\\etc\\services");
#else
  const char* named = getenv("TRQ_SERVICES");
  if (named != nullptr && *named != '\0') return trq_tools::DisplayPath(named) + " (TRQ_SERVICES) nor in /etc/services";
  return "/etc/services (TRQ_SERVICES is not set)";
#endif
}

// The file a user adds the line to: the one TRQ_SERVICES names, or the
// system's.
std::string FileToEdit() {
#if !defined(_WIN32)
  const char* named = getenv("TRQ_SERVICES");
  if (named != nullptr && *named != '\0') return trq_tools::DisplayPath(named);
  return "/etc/services";
#else
  return ServicesFiles();
#endif
}

std::string Explain() {
  // The lookup gives the entry's number in network order, and the library
  // connects to that value taken as a number (the two bytes exchanged on a
  // little-endian machine); the service listens there alike.
  uint16_t granted = 0;
  bool started = trq::os::SocketStartup(0x0101, &granted) == 0;  // Windows' lookup needs it
  uint16_t entry = trq::os::LookupServicePort(kName, kProtocol);
  if (started) trq::os::SocketCleanup();
  std::string service = std::string(kName) + "/" + kProtocol;
  if (entry == 0) {
    return "the services entry " + service + " is missing: it is not in " + ServicesFiles() + "; add the line '" +
           kName + " " + std::to_string(kExamplePort) + "/" + kProtocol + "' to " + FileToEdit() +
           " (the library and trqlogd then use port " + std::to_string(trq::os::HostToNetwork16(kExamplePort)) + ")";
  }
  unsigned number = trq::os::HostToNetwork16(entry);  // as the services file writes it
  return "is trqlogd running? Nothing accepted the connection at 127.0.0.1:" + std::to_string(entry) +
         " (services entry " + kName + " " + std::to_string(number) + "/" + kProtocol + ")";
}

}  // namespace

extern "C" void trq_tools_explain_log_service_failure(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return;
  std::string message;
  try {
    message = Explain();
  } catch (...) {
    message = "is trqlogd running?";
  }
  size_t length = message.size() < capacity - 1 ? message.size() : capacity - 1;
  memcpy(text, message.data(), length);
  text[length] = '\0';
}
