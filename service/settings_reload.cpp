#include "settings_reload.h"

#include <set>

#include "diag.h"

namespace trqlogd {
namespace {

// A value as a diagnostic shows it: one line, bounded (it comes from a file
// that anyone who can edit it may fill).
constexpr size_t kShownValueMost = 200;

std::string Shown(const std::string& value) { return OneLine(value, kShownValueMost); }

std::string GivenOrDefault(const Settings& s, const std::string& name) {
  auto it = s.given.find(name);
  return it == s.given.end() ? "(default)" : Shown(it->second);
}

// The settings that only a start takes: the product and the directories
// that name where files are, and the threads the workers are started with.
struct RestartOnly {
  const char* name;
  std::string (*value)(const Settings&);
  void (*keep)(const Settings& running, Settings* next);
};
const RestartOnly kRestartOnly[] = {
    {"product", [](const Settings& s) { return s.product; },
     [](const Settings& r, Settings* n) {
       n->product = r.product;
       n->product_origin = r.product_origin;
     }},
    {"fallback-dir", [](const Settings& s) { return s.fallback_dir; },
     [](const Settings& r, Settings* n) { n->fallback_dir = r.fallback_dir; }},
    {"state-dir", [](const Settings& s) { return s.forwarding.state_dir.empty() ? "(default)" : s.forwarding.state_dir; },
     [](const Settings& r, Settings* n) { n->forwarding.state_dir = r.forwarding.state_dir; }},
    {"threads", [](const Settings& s) { return std::to_string(s.threads); },
     [](const Settings& r, Settings* n) { n->threads = r.threads; }},
};

bool IsRestartOnly(const std::string& name) {
  for (const RestartOnly& r : kRestartOnly) {
    if (name == r.name) return true;
  }
  return false;
}

// "forward +a, -b" for the collectors added and removed; empty when the
// list holds the same ones (its order does not matter).
std::string CollectorChanges(const std::vector<std::string>& running, const std::vector<std::string>& fresh) {
  const std::set<std::string> before(running.begin(), running.end()), after(fresh.begin(), fresh.end());
  std::string out;
  for (const std::string& url : after) {
    if (before.count(url) == 0) out += (out.empty() ? "forward +" : ", +") + Shown(url);
  }
  for (const std::string& url : before) {
    if (after.count(url) == 0) out += (out.empty() ? "forward -" : ", -") + Shown(url);
  }
  return out;
}

}  // namespace

ReloadPlan PlanReload(const Settings& running, const Settings& fresh) {
  ReloadPlan plan;
  plan.next = fresh;
  for (const RestartOnly& r : kRestartOnly) {
    const std::string was = r.value(running), is = r.value(fresh);
    if (was != is) plan.need_restart.push_back(std::string(r.name) + " " + Shown(was) + " -> " + Shown(is));
    r.keep(running, &plan.next);
    auto given = running.given.find(r.name);
    if (given != running.given.end()) {
      plan.next.given[r.name] = given->second;
    } else {
      plan.next.given.erase(r.name);
    }
  }
  std::set<std::string> names;
  for (const auto& g : running.given) names.insert(g.first);
  for (const auto& g : fresh.given) names.insert(g.first);
  for (const std::string& name : names) {
    if (IsRestartOnly(name)) continue;
    const std::string was = GivenOrDefault(running, name), is = GivenOrDefault(fresh, name);
    if (was != is) plan.changes.push_back(name + " " + was + " -> " + is);
  }
  const std::string collectors = CollectorChanges(running.forwarding.collectors, fresh.forwarding.collectors);
  if (!collectors.empty()) plan.changes.push_back(collectors);
  return plan;
}

std::string DescribeChanges(const std::vector<std::string>& changes) {
  if (changes.empty()) return "nothing changed";
  std::string out;
  for (const std::string& c : changes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace trqlogd
