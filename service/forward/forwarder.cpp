#include "forwarder.h"

#include <utility>

#include "collector.h"
#include "diag.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/net.h"
#include "position.h"

namespace trqlogd {
namespace forward {

Forwarder::Forwarder(ForwardConfig config) : config_(std::move(config)) {}

Forwarder::~Forwarder() { Stop(); }

bool Forwarder::Start(std::string* why) {
  if (config_.collectors.empty()) return true;
  if (!os::MakeDirectories(config_.state_dir, why)) {
    *why = "state directory: " + *why;
    return false;
  }
  for (const CollectorUrl& url : config_.collectors) {
    collectors_.emplace_back(new Collector(*this, url));
    if (!collectors_.back()->Load(why)) {
      *why = "forward " + url.text + ": " + *why;
      collectors_.clear();
      return false;
    }
  }
  for (auto& c : collectors_) c->Start();
  return true;
}

void Forwarder::Stop() {
  for (auto& c : collectors_) c->Stop();
}

void Forwarder::NoteLog(const std::string& log, const std::string& dir) {
  if (config_.collectors.empty()) return;
  std::string key = PositionKey(dir, log);
  std::lock_guard<std::mutex> hold(logs_mutex_);
  if (logs_.count(key) != 0) return;
  logs_[key] = {log, dir};
  ++logs_version_;
}

std::vector<Forwarder::LogRef> Forwarder::Logs(uint64_t* version) const {
  std::lock_guard<std::mutex> hold(logs_mutex_);
  if (*version == logs_version_) return {};
  *version = logs_version_;
  std::vector<LogRef> out;
  for (const auto& l : logs_) out.push_back(l.second);
  return out;
}

bool Forwarder::MayRemove(const std::string& log, const std::string& dir, const std::string& file, int32_t generation,
                          int32_t time, bool floor) {
  if (collectors_.empty()) return true;
  std::string key = PositionKey(dir, log);
  std::vector<std::string> behind;
  for (auto& c : collectors_) {
    if (!c->Finished(key, generation, time, file)) behind.push_back(c->url());
  }
  std::string path = dir + "/" + file;
  std::lock_guard<std::mutex> hold(grace_mutex_);
  if (behind.empty()) {
    held_since_.erase(path);
    return true;
  }
  int64_t now = os::WallMs();
  auto it = held_since_.emplace(path, now).first;
  if (!floor && now - it->second < config_.grace_seconds * 1000) return false;
  std::string names;
  for (const std::string& b : behind) names += (names.empty() ? "" : ", ") + b;
  if (floor) {
    Warning("retention removes %s (log %s) for the free-space floor although %s did not get all of it", path.c_str(),
            log.c_str(), names.c_str());
  } else {
    Warning("retention removes %s although %s did not get all of it (the grace of %lld s has passed)", path.c_str(),
            names.c_str(), static_cast<long long>(config_.grace_seconds));
  }
  held_since_.erase(it);
  return true;
}

std::vector<CollectorStatus> Forwarder::Status() const {
  std::vector<CollectorStatus> out;
  for (const auto& c : collectors_) {
    out.push_back(c->Status());
    out.back().url = c->url();
  }
  return out;
}

std::string Forwarder::StatusLine() const {
  std::string out;
  for (const CollectorStatus& s : Status()) {
    if (!out.empty()) out += " ";
    out += "forward[" + s.url + " connected=" + (s.connected ? "1" : "0") + " sent=" + std::to_string(s.sent) +
           " acknowledged=" + std::to_string(s.safe) + " behind-lines=" + (s.lines_estimated ? "~" : "") +
           std::to_string(s.behind_lines) + " behind-bytes=" + std::to_string(s.behind_bytes) +
           " reconnects=" + std::to_string(s.reconnects) + " refound=" + std::to_string(s.rewrites_refound) +
           " last-error=\"" + s.last_error + "\"]";
  }
  return out;
}

}  // namespace forward
}  // namespace trqlogd
