// A reload of the settings while the service runs: the settings read again
// as at the start, against the running ones. What cannot change while the
// service runs keeps its running value; the rest applies, and what changed
// is said.
#ifndef TRQLOGD_SETTINGS_RELOAD_H_
#define TRQLOGD_SETTINGS_RELOAD_H_

#include <string>
#include <vector>

#include "settings.h"

namespace trqlogd {

struct ReloadPlan {
  // The settings read again, with the running value of each setting that
  // needs a restart (and its running text in `given`, so that the next
  // reload compares with what runs).
  Settings next;
  // What changes: "keep-files 5 -> 3", "forward +tcp://h:1, -tcp://h:2";
  // a setting that was not given shows as "(default)".
  std::vector<std::string> changes;
  // The settings that differ but need a restart: "threads 4 -> 8".
  std::vector<std::string> need_restart;
};

// `fresh`: ParseSettings's result from the same command line.
ReloadPlan PlanReload(const Settings& running, const Settings& fresh);

// The changes as one text, "a, b, c", or "nothing changed".
std::string DescribeChanges(const std::vector<std::string>& changes);

}  // namespace trqlogd

#endif  // TRQLOGD_SETTINGS_RELOAD_H_
