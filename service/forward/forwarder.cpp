/*
 * Runs the collectors and answers for all of them when retention wants to remove a log file.
 * NoteLog records a log and raises a version; a collector hands Logs the version it last saw and
 * gets the list again only when that has moved. MayRemove asks each collector whether it has
 * finished the file and otherwise holds the file until the grace runs out. Three mutexes guard
 * collectors, logs and grace, and no method here locks one while holding another. A collector
 * loads its positions before its thread starts.
 */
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

namespace {

// Whether the collectors' own settings are the same in both: a collector
// keeps running across a reload only then.
bool SameForCollectors(const ForwardConfig& a, const ForwardConfig& b) {
  // Left out are the URLs, which Reconfigure compares one by one, the grace, which it takes over
  // itself, and state_dir and writes_log_to, which a reload does not change. A new setting that
  // collectors read belongs here, or a reload that changes only that one leaves running collectors
  // on the old value.
  return a.tls.ca_file == b.tls.ca_file && a.tls.cert_file == b.tls.cert_file && a.tls.key_file == b.tls.key_file &&
         a.facility == b.facility && a.backoff_first_ms == b.backoff_first_ms &&
         a.backoff_most_ms == b.backoff_most_ms && a.answer_timeout_ms == b.answer_timeout_ms &&
         a.remind_every_ms == b.remind_every_ms && a.hostname == b.hostname && a.idle_ms == b.idle_ms;
}

// Compares the text exactly: another spelling of the same address counts as another collector.
bool Names(const ForwardConfig& config, const std::string& url) {
  for (const CollectorUrl& u : config.collectors) {
    if (u.text == url) return true;
  }
  return false;
}

}  // namespace

// grace_seconds_ reads config_, not the moved-from parameter; config_ is declared first and so is
// already filled.
Forwarder::Forwarder(ForwardConfig config) : config_(std::move(config)), grace_seconds_(config_.grace_seconds) {}

Forwarder::~Forwarder() { Stop(); }

bool Forwarder::Start(std::string* why) {
  if (config_.collectors.empty()) return true;
  if (!os::MakeDirectories(config_.state_dir, why)) {
    *why = "state directory: " + *why;
    return false;
  }
  // All or nothing: threads start only after every Load succeeded. If the second of three fails,
  // the first never ran and collectors_ stays empty.
  std::vector<std::unique_ptr<Collector>> loaded;
  for (const CollectorUrl& url : config_.collectors) {
    loaded.emplace_back(new Collector(*this, config_, url));
    if (!loaded.back()->Load(why)) {
      *why = "forward " + url.text + ": " + *why;
      return false;
    }
  }
  for (auto& c : loaded) c->Start();
  std::lock_guard<std::mutex> hold(collectors_mutex_);
  collectors_ = std::move(loaded);
  return true;
}

void Forwarder::Stop() {
  // The pointers stay valid without the lock because Stop removes nothing from collectors_. The
  // destructor calls Stop again, so a collector must bear being stopped twice.
  std::vector<Collector*> running;
  {
    std::lock_guard<std::mutex> hold(collectors_mutex_);
    for (auto& c : collectors_) running.push_back(c.get());
  }
  // Without the lock: retention may ask the collectors meanwhile.
  for (Collector* c : running) c->Stop();
}

std::unique_ptr<Forwarder::Collector> Forwarder::StartCollector(const ForwardConfig& config,
                                                                const CollectorUrl& url) {
  std::string why;
  // Made here too, since Start returns before making the directory when no collector was
  // configured. Unlike in Start, a failure costs only this one collector.
  if (!os::MakeDirectories(config.state_dir, &why)) {
    Error("forward %s: state directory: %s; not forwarded to it until trqlogd is started or reloaded again",
          url.text.c_str(), why.c_str());
    return nullptr;
  }
  std::unique_ptr<Collector> c(new Collector(*this, config, url));
  if (!c->Load(&why)) {
    Error("forward %s: %s; not forwarded to it until trqlogd is started or reloaded again", url.text.c_str(),
          why.c_str());
    return nullptr;
  }
  c->Start();
  return c;
}

void Forwarder::Reconfigure(ForwardConfig next) {
  const bool same_settings = SameForCollectors(config_, next);
  // The leaving ones stop first (saving their positions, which a
  // replacement for the same URL then reads) while they still answer
  // retention for what they have not shipped.
  std::vector<Collector*> leaving;
  {
    std::lock_guard<std::mutex> hold(collectors_mutex_);
    for (auto& c : collectors_) {
      if (!same_settings || !Names(next, c->url())) leaving.push_back(c.get());
    }
  }
  for (Collector* c : leaving) c->Stop();
  std::vector<std::unique_ptr<Collector>> next_collectors, gone;
  {
    std::lock_guard<std::mutex> hold(collectors_mutex_);
    for (auto& c : collectors_) {
      const bool stays = same_settings && Names(next, c->url());
      (stays ? next_collectors : gone).push_back(std::move(c));
    }
  }
  for (const CollectorUrl& url : next.collectors) {
    bool running = false;
    // next_collectors also holds those started earlier in this loop, so a URL listed twice does
    // not get a second running collector.
    for (const auto& c : next_collectors) running = running || c->url() == url.text;
    if (running) continue;
    std::unique_ptr<Collector> c = StartCollector(next, url);
    if (c != nullptr) next_collectors.push_back(std::move(c));
  }
  {
    std::lock_guard<std::mutex> hold(collectors_mutex_);
    collectors_ = std::move(next_collectors);
  }
  {
    std::lock_guard<std::mutex> hold(grace_mutex_);
    grace_seconds_ = next.grace_seconds;
  }
  config_ = std::move(next);
  // `gone` ends here: stopped, and no longer reachable.
}

void Forwarder::NoteLog(const std::string& log, const std::string& dir) {
  // Noted with or without collectors: one that a reload adds ships the
  // logs in use already.
  std::string key = PositionKey(dir, log);
  std::lock_guard<std::mutex> hold(logs_mutex_);
  // A log already known leaves the version alone, so repeated calls do not make the collectors
  // copy the list again.
  if (logs_.count(key) != 0) return;
  logs_[key] = {log, dir};
  ++logs_version_;
}

std::vector<Forwarder::LogRef> Forwarder::Logs(uint64_t* version) const {
  std::lock_guard<std::mutex> hold(logs_mutex_);
  // An empty result means "nothing new", not "no logs": the caller keeps the list it has. A caller
  // that begins with version 0 gets its first list once NoteLog has raised the version to 1.
  if (*version == logs_version_) return {};
  *version = logs_version_;
  std::vector<LogRef> out;
  for (const auto& l : logs_) out.push_back(l.second);
  return out;
}

bool Forwarder::MayRemove(const std::string& log, const std::string& dir, const std::string& file, int32_t generation,
                          int32_t time, bool floor) {
  std::string key = PositionKey(dir, log);
  std::vector<std::string> behind;
  {
    std::lock_guard<std::mutex> hold(collectors_mutex_);
    if (collectors_.empty()) return true;
    // Asks every collector even after one is behind, so that the warning below can name them all.
    for (auto& c : collectors_) {
      if (!c->Finished(key, generation, time, file)) behind.push_back(c->url());
    }
  }
  std::string path = dir + "/" + file;
  std::lock_guard<std::mutex> hold(grace_mutex_);
  if (behind.empty()) {
    held_since_.erase(path);
    return true;
  }
  int64_t now = os::WallMs();
  // emplace keeps an earlier time, so the grace runs from the first refusal. With 604800 s, a file
  // first held at T is refused until T + 604,800,000 ms; with a grace of 0 the first call already
  // lets it go.
  auto it = held_since_.emplace(path, now).first;
  if (!floor && now - it->second < grace_seconds_ * 1000) return false;
  std::string names;
  for (const std::string& b : behind) names += (names.empty() ? "" : ", ") + b;
  if (floor) {
    Warning(Event::kRetention, "retention removes %s (log %s) for the free-space floor although %s did not get all of it", path.c_str(),
            log.c_str(), names.c_str());
  } else {
    Warning(Event::kRetention, "retention removes %s although %s did not get all of it (the grace of %lld s has passed)", path.c_str(),
            names.c_str(), static_cast<long long>(grace_seconds_));
  }
  // Forgotten, so that a later file at the same path starts a grace of its own.
  held_since_.erase(it);
  return true;
}

std::vector<CollectorStatus> Forwarder::Status() const {
  std::vector<CollectorStatus> out;
  std::lock_guard<std::mutex> hold(collectors_mutex_);
  for (const auto& c : collectors_) {
    out.push_back(c->Status());
    out.back().url = c->url();
  }
  return out;
}

std::string Forwarder::StatusLine() const {
  std::string out;
  // Status() returns copies and has released the lock by now, so building the text does not hold
  // up retention.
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
