#include "common/no_service_explanation.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/display_path.h"
#include "log_service_contract.h"
#include "os/os.h"

namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;
using trq::log_service::kServicesVariable;
using trq::log_service::kSystemServicesFile;
constexpr unsigned kExamplePort = trq::log_service::kInstalledPort;

// The services files that the lookup reads, in its order.
std::string ServicesFiles() {
#if defined(_WIN32)
  const char* root = getenv("SystemRoot");
  return trq_tools::DisplayPath(std::string(root != nullptr && *root != '\0' ? root : "C:\\Windows") + "\\System32" +
                                trq::log_service::kServicesBelowSystemDirectory);
#else
  const char* named = getenv(kServicesVariable);
  if (named != nullptr && *named != '\0') {
    return trq_tools::DisplayPath(named) + " (" + kServicesVariable + ") nor in " + kSystemServicesFile;
  }
  return std::string(kSystemServicesFile) + " (" + kServicesVariable + " is not set)";
#endif
}

// The file a user adds the line to: the one the services variable names,
// or the system's.
std::string FileToEdit() {
#if !defined(_WIN32)
  const char* named = getenv(kServicesVariable);
  if (named != nullptr && *named != '\0') return trq_tools::DisplayPath(named);
  return kSystemServicesFile;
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
  uint16_t entry = trq::log_service::LookupEntry();
  if (started) trq::os::SocketCleanup();
  std::string service = std::string(kServiceName) + "/" + kProtocol;
  if (entry == 0) {
    return "the services entry " + service + " is missing: it is not in " + ServicesFiles() + "; add the line '" +
           kServiceName + " " + std::to_string(kExamplePort) + "/" + kProtocol + "' to " + FileToEdit() +
           " (the library and trqlogd then use port " + std::to_string(trq::os::HostToNetwork16(kExamplePort)) + ")";
  }
  unsigned number = trq::os::HostToNetwork16(entry);  // as the services file writes it
  return "is trqlogd running? Nothing accepted the connection at 127.0.0.1:" + std::to_string(entry) +
         " (services entry " + kServiceName + " " + std::to_string(number) + "/" + kProtocol + ")";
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
