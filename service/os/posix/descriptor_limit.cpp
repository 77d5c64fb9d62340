// The descriptor limit on POSIX (os/descriptor_limit.h): log files and
// sockets take from the same limit, so the limit is shared between them.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "diag.h"
#include "os/descriptor_limit.h"
#include "settings.h"

namespace trqlogd {
namespace os {
namespace {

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

}  // namespace

// Hundreds of clients need hundreds of descriptors.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool BoundOpenFilesAndConnections(Settings* settings) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Error("getrlimit: %s", strerror(errno));
    return false;
  }
  uint64_t in_use = OpenDescriptors(6 + 2 * uint64_t{settings->threads});
  DescriptorPlan plan;
  std::string error;
  if (!PlanDescriptors(limit.rlim_cur, in_use, *settings, &plan, &error)) {
    Error("%s", error.c_str());
    return false;
  }
  if (!plan.note.empty()) Warning("%s", plan.note.c_str());
  settings->max_open_files = plan.open_files;
  settings->max_connections = plan.connections;
  Info("descriptor limit %llu: %llu in use, up to %u log files open, up to %llu connections",
       static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(in_use), plan.open_files,
       static_cast<unsigned long long>(plan.connections));
  return true;
}

}  // namespace os
}  // namespace trqlogd
