// trqlogd: the log service. Receives the log records that the library's
// writers send over loopback TCP and writes the log files that its reader
// reads. See --help and the README.
#include <arpa/inet.h>
#include <stdio.h>
#include <sys/resource.h>

#include <string>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "diag.h"
#include "log_files.h"
#include "os/os.h"
#include "os/store_tools.h"
#include "server.h"
#include "settings.h"
#include "stats.h"
#include "text_path.h"

namespace {

constexpr char kServiceName[] = "KTESvorlog";
constexpr char kServiceProtocol[] = "tcp";
constexpr unsigned kDirCapacity = 260;  // as the library's reader resolves it

// The log's directory as the library resolves it: TRQGetLogDir of the
// product key and the log name.
bool ResolveLogDir(const std::string& product, const std::string& log, std::string* dir, std::string* why) {
  using trq::os::Char;
  Char wide_product[128] = {};
  trq::os::AnsiToWide(product.data(), product.size(), wide_product, 127);
  Char wide_log[16] = {};
  trq::os::AnsiToWide(log.data(), log.size(), wide_log, 15);
  Char result[kDirCapacity] = {};
  unsigned int code = TRQGetLogDir(wide_product, wide_log, result, kDirCapacity);
  if (code != 0) {
    char text[160];
    if (code == TRQ_ERR_REG_READ && !trq::os::StoreExists()) {
      snprintf(text, sizeof text, "the registry store %s does not exist", trq::os::StoreLocation().c_str());
    } else if (code == TRQ_ERR_REG_READ) {
      snprintf(text, sizeof text, "no top directory (value TOP below %s\\COMMON) in the registry, error 0x%08X",
               product.c_str(), code);
    } else {
      snprintf(text, sizeof text, "TRQGetLogDir failed with error 0x%08X", code);
    }
    *why = text;
    return false;
  }
  size_t length = 0;
  while (length < kDirCapacity && result[length] != 0) ++length;
  *dir = trqlogd::DirectoryToPath(result, length);
  if (dir->empty()) {
    *why = "the resolved directory is empty";
    return false;
  }
  return true;
}

// Hundreds of clients need hundreds of descriptors.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  trqlogd::Settings settings;
  std::string error;
  switch (trqlogd::ParseSettings(argc, argv, &settings, &error)) {
    case trqlogd::ParseResult::kHelp: fputs(trqlogd::HelpText(), stdout); return 0;
    case trqlogd::ParseResult::kError: trq_tools::PrintCommandLineError("trqlogd", error); return 2;
    case trqlogd::ParseResult::kRun: break;
  }

  // The port exactly as the library computes it: the services database's
  // value (network byte order) through one more host-to-network conversion.
  uint16_t service_port = trq::os::LookupServicePort(kServiceName, kServiceProtocol);
  if (service_port == 0) {
    trqlogd::Error("the service %s/%s is not in the services database (TRQ_SERVICES or /etc/services)", kServiceName,
                   kServiceProtocol);
    return 1;
  }
  uint16_t network_port = htons(service_port);

  RaiseDescriptorLimit();
  trqlogd::Stats stats;
  std::string product = settings.product;
  trqlogd::LogFiles files(settings, stats, [product](const std::string& log, std::string* dir, std::string* why) {
    return ResolveLogDir(product, log, dir, why);
  });
  trqlogd::Server server(settings, files, stats);
  if (!server.Listen(network_port)) return 1;
  trqlogd::Info("listening on 127.0.0.1:%u (%s %u/%s with its two bytes exchanged); product %s; fallback directory %s",
                ntohs(network_port), kServiceName, ntohs(service_port), kServiceProtocol, settings.product.c_str(),
                settings.fallback_dir.c_str());
  return server.Run();
}
