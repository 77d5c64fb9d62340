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

// What BoundOpenFilesAndConnections found, for the plans of a reload. Read
// and written on the server's main thread only.
struct StartPlan {
  uint64_t limit = 0;
  uint64_t in_use = 0;
};
StartPlan g_start;

// The plan for `settings`; said as an error when there is none.
bool Plan(const StartPlan& start, Settings* settings, DescriptorPlan* plan) {
  std::string error;
  if (!PlanDescriptors(start.limit, start.in_use, *settings, plan, &error)) {
    Error("%s", error.c_str());
    return false;
  }
  if (!plan->note.empty()) Warning("%s", plan->note.c_str());
  settings->max_open_files = plan->open_files;
  settings->max_connections = plan->connections;
  return true;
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
  g_start.limit = limit.rlim_cur;
  g_start.in_use = OpenDescriptors(6 + 2 * uint64_t{settings->threads});
  DescriptorPlan plan;
  if (!Plan(g_start, settings, &plan)) return false;
  Info("descriptor limit %llu: %llu in use, up to %u log files open, up to %llu connections",
       static_cast<unsigned long long>(g_start.limit), static_cast<unsigned long long>(g_start.in_use),
       plan.open_files, static_cast<unsigned long long>(plan.connections));
  return true;
}

bool BoundReloadedSettings(const Settings& running, Settings* settings) {
  DescriptorPlan plan;
  if (!Plan(g_start, settings, &plan)) return false;
  if (plan.open_files != running.max_open_files || plan.connections != running.max_connections) {
    Info("descriptor limit %llu: up to %u log files open, up to %llu connections (were %u and %llu)",
         static_cast<unsigned long long>(g_start.limit), plan.open_files,
         static_cast<unsigned long long>(plan.connections), running.max_open_files,
         static_cast<unsigned long long>(running.max_connections));
  }
  return true;
}

}  // namespace os
}  // namespace trqlogd
