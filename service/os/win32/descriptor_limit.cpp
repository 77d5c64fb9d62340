// The bounds of what the service holds open on Windows
// (os/descriptor_limit.h).
//
// Windows has no descriptor limit to share: log files and sockets alike are
// handles of the system, bounded by memory alone, and neither takes from
// the other. So each has a bound of its own: the log files
// --max-open-files (kDefaultOpenFiles, as on Linux where the limit leaves
// room for it), the connections --max-connections (kDefaultConnections:
// each worker's WSAPoll takes its whole set every round, so the set is kept
// bounded).
#include "os/descriptor_limit.h"
#include "diag.h"
#include "settings.h"

namespace trqlogd {
namespace os {
namespace {

constexpr uint64_t kDefaultConnections = 4096;

// The bounds where the options left them 0.
void Bound(Settings* settings) {
  if (settings->max_open_files == 0) settings->max_open_files = kDefaultOpenFiles;
  if (settings->max_connections == 0) settings->max_connections = kDefaultConnections;
}

}  // namespace

void RaiseDescriptorLimit() {}

bool BoundOpenFilesAndConnections(Settings* settings) {
  Bound(settings);
  Info("up to %u log files open, up to %llu connections", settings->max_open_files,
       static_cast<unsigned long long>(settings->max_connections));
  return true;
}

bool BoundReloadedSettings(const Settings& running, Settings* settings) {
  Bound(settings);
  if (settings->max_open_files != running.max_open_files || settings->max_connections != running.max_connections) {
    Info("up to %u log files open, up to %llu connections (were %u and %llu)", settings->max_open_files,
         static_cast<unsigned long long>(settings->max_connections), running.max_open_files,
         static_cast<unsigned long long>(running.max_connections));
  }
  return true;
}

}  // namespace os
}  // namespace trqlogd
