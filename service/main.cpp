// trqlogd: the log service. Receives the log records that the library's
// writers send over loopback TCP and writes the log files that its reader
// reads. See --help and the README.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "TRQCommon.h"
#include "common/command_line.h"
#include "diag.h"
#include "forward/forwarder.h"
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

// The descriptors open now, from /proc/self/fd (without the one that lists
// it); `estimate` where that cannot be read.
uint64_t OpenDescriptors(uint64_t estimate) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return estimate;
  uint64_t n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n > 0 ? n - 1 : estimate;
}

// Shares the descriptor limit between the log files and the connections,
// once the service holds its own descriptors (listener, signals, workers).
bool PlanDescriptors(trqlogd::Settings* settings) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    trqlogd::Error("getrlimit: %s", strerror(errno));
    return false;
  }
  uint64_t in_use = OpenDescriptors(6 + 2 * uint64_t{settings->threads});
  trqlogd::DescriptorPlan plan;
  std::string error;
  if (!trqlogd::PlanDescriptors(limit.rlim_cur, in_use, *settings, &plan, &error)) {
    trqlogd::Error("%s", error.c_str());
    return false;
  }
  if (!plan.note.empty()) trqlogd::Warning("%s", plan.note.c_str());
  settings->max_open_files = plan.open_files;
  settings->max_connections = plan.connections;
  trqlogd::Info("descriptor limit %llu: %llu in use, up to %u log files open, up to %llu connections",
                static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(in_use),
                plan.open_files, static_cast<unsigned long long>(plan.connections));
  return true;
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
  trqlogd::forward::Forwarder forwarder(trqlogd::ForwardConfigOf(settings.forwarding));
  files.SetObserver(&forwarder);
  stats.more = [&forwarder] { return forwarder.StatusLine(); };
  trqlogd::Server server(settings, files, stats);
  if (!server.Listen(network_port)) return 1;
  // The files and the server read these two settings from here on; nothing
  // is accepted, so no file opened, before Run.
  if (!PlanDescriptors(&settings)) return 1;
  trqlogd::Info("listening on 127.0.0.1:%u (%s %u/%s with its two bytes exchanged); product %s; fallback directory %s",
                ntohs(network_port), kServiceName, ntohs(service_port), kServiceProtocol, settings.product.c_str(),
                settings.fallback_dir.c_str());
  if (!forwarder.Start(&error)) {
    trqlogd::Error("%s", error.c_str());
    return 1;
  }
  int status = server.Run();
  forwarder.Stop();
  return status;
}
