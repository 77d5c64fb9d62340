#include "collector.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "diag.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/net.h"
#include "stats_file.h"

namespace trqlogd {
namespace forward {
namespace {

// Bytes read from a log file at a time; memory per log stays at this,
// whatever the backlog.
constexpr size_t kChunk = 64 * 1024;
// Positions are written at most this often while records go out.
constexpr int64_t kSaveEveryMs = 200;
// Up to this backlog its lines are counted; beyond it they are estimated
// from the bytes, so that a long outage does not make every count a long read.
constexpr uint64_t kCountLinesUpTo = 4u << 20;
// At Stop, answers for what is on the way are awaited this long.
constexpr int kStopSettleMs = 2000;
// A reason of a failure is kept and said in at most this many bytes.
constexpr size_t kReasonMost = 512;
// A positions file holds one line of a few hundred bytes per log: a file
// larger than this is none of ours, and is never read into memory.
constexpr size_t kMaxPositionsBytes = 16u << 20;

std::string FileName(const std::string& url) {
  std::string out = "forward-";
  for (char c : url)
    out.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
  return out + ".positions";
}

bool Before(int32_t generation_a, int32_t time_a, int32_t generation_b, int32_t time_b) {
  return generation_a != generation_b ? generation_a < generation_b : time_a < time_b;
}

// The position of a log before its oldest file.
Position StartOf(const std::string& log, const std::string& dir) {
  Position p;
  p.log = log;
  p.dir = dir;
  return p;
}

// Moves what stands at `path` in the state directory and is no file of
// ours (`what` says what it is) aside to PATH.bad-<ms since 1970>, so that
// the service writes its own file there; when even that fails it is left
// and passed over. Said once, at the start.
void SetAside(const std::string& path, const std::string& what) {
  const std::string aside = path + ".bad-" + std::to_string(os::WallMs());
  std::string why;
  if (os::RenameNoReplace(path, aside, &why)) {
    Warning("%s; moved aside to %s", what.c_str(), aside.c_str());
  } else {
    Warning("%s; passed over (it cannot be moved aside: %s)", what.c_str(), why.c_str());
  }
}

}  // namespace

Forwarder::Collector::Collector(Forwarder& owner, const ForwardConfig& config, const CollectorUrl& url)
    : owner_(owner), config_(config), url_(url), state_file_(config_.state_dir + "/" + FileName(url.text)) {
  source_.hostname = config_.hostname.empty() ? os::HostName() : config_.hostname;
  source_.facility = config_.facility;
}

bool Forwarder::Collector::Load(std::string* why) {
  std::string text;
  switch (os::ReadStateFile(state_file_, kMaxPositionsBytes, &text, why)) {
    case os::StateRead::kRead: break;
    case os::StateRead::kMissing: return true;
    case os::StateRead::kUnreadable: return false;
    case os::StateRead::kNotAFile:
    case os::StateRead::kTooLarge:
      SetAside(state_file_, "forward " + url_.text + ": positions: " + *why +
                                ", not a positions file; starting every log from its oldest file");
      return true;
  }
  Positions read;
  if (!ParsePositions(text, &read, why)) {
    // A damaged state file is set aside, never taken in part: every log
    // is then sent again from its oldest file (at least once).
    Warning("forward %s: positions in %s cannot be read (%s); starting every log from its oldest file",
            url_.text.c_str(), state_file_.c_str(), why->c_str());
    return true;
  }
  // A position names its directory, but the directory comes from the
  // log's configuration: one for any other directory is dropped, so that
  // an edited file cannot make the forwarder ship files from elsewhere.
  for (auto it = read.begin(); it != read.end();) {
    const Position& p = it->second;
    if (!config_.writes_log_to || config_.writes_log_to(p.log, p.dir)) {
      ++it;
      continue;
    }
    Warning("forward %s: positions in %s: log %s is not written to %s; that position is dropped", url_.text.c_str(),
            state_file_.c_str(), p.log.c_str(), p.dir.c_str());
    it = read.erase(it);
  }
  std::lock_guard<std::mutex> hold(mutex_);
  committed_ = read;
  for (const auto& p : read) owner_.NoteLog(p.second.log, p.second.dir);
  return true;
}

void Forwarder::Collector::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Forwarder::Collector::Stop() {
  {
    std::lock_guard<std::mutex> hold(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Forwarder::Collector::Finished(const std::string& key, int32_t generation, int32_t time, const std::string& file) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = committed_.find(key);
  if (it == committed_.end() || it->second.file.empty()) return false;
  const Position& p = it->second;
  return p.file != file && Before(generation, time, p.generation, p.time);
}

CollectorStatus Forwarder::Collector::Status() {
  std::lock_guard<std::mutex> hold(mutex_);
  return status_;
}

void Forwarder::Collector::Run() {
  retry_.backoff_ms = config_.backoff_first_ms;
  while (!Stopping()) {
    RefreshLogs();
    if (session_ == nullptr && os::MonotonicMs() >= retry_.next_at_ms) TryConnect();
    size_t shipped = session_ != nullptr ? ShipAndSettle() : 0;
    SaveIfDue(false);
    UpdateBehindIfDue();
    if (shipped == 0 && (session_ == nullptr || in_flight_.empty())) Pause(config_.idle_ms);
  }
  SettleAtStop();
  SaveIfDue(true);
}

void Forwarder::Collector::TryConnect() {
  std::string why;
  bool at_tls = false;
  ++attempts_;
  if (Connect(&why, &at_tls)) {
    if (retry_.ever_connected) Count(&CollectorStatus::reconnects);
    retry_.ever_connected = true;
    retry_.session_first_id = next_id_;
    retry_.delivered = false;
    // The wait is not reset here: a collector that takes the
    // connection and then fails is tried ever less often, until
    // a session delivers.
    episode_.connect_silent = episode_.on && episode_.connected_said;
    if (!episode_.connect_silent) Info("forward %s: connected", url_.text.c_str());
    episode_.connected_said = true;
  } else {
    Failed("cannot connect: " + why, false, at_tls ? Event::kCollectorTls : Event::kCollectorUnreachable);
    SetError(why);
    RetryLater();
  }
}

size_t Forwarder::Collector::ShipAndSettle() {
  size_t shipped = 0;
  std::string why;
  bool ok = ShipRound(&shipped, &why);
  uint64_t safe = 0;
  if (ok) ok = session_->Settle(shipped > 0 ? 0 : config_.idle_ms, &safe, &why);
  Commit(safe);  // what was acknowledged before a lost connection counts too
  if (!retry_.delivered && safe >= retry_.session_first_id && safe > 0) {
    retry_.delivered = true;
    retry_.backoff_ms = config_.backoff_first_ms;
    Mended();
  }
  if (!ok) {
    Disconnect(why);
    RetryLater();
  }
  return shipped;
}

void Forwarder::Collector::RetryLater() {
  retry_.next_at_ms = os::MonotonicMs() + retry_.backoff_ms;
  retry_.backoff_ms = std::min(retry_.backoff_ms * 2, config_.backoff_most_ms);
}

void Forwarder::Collector::SettleAtStop() {
  if (session_ == nullptr) return;
  std::string why;
  uint64_t safe = 0;
  int64_t until = os::MonotonicMs() + kStopSettleMs;
  bool up = true;
  while (up && !in_flight_.empty() && os::MonotonicMs() < until) {
    up = session_->Settle(100, &safe, &why);
    Commit(safe);
  }
  session_->Close();
  session_.reset();
}

bool Forwarder::Collector::Stopping() {
  std::lock_guard<std::mutex> hold(wake_mutex_);
  return stop_;
}

void Forwarder::Collector::Pause(int ms) {
  std::unique_lock<std::mutex> hold(wake_mutex_);
  wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void Forwarder::Collector::RefreshLogs() {
  uint64_t version = logs_version_;
  std::vector<LogRef> logs = owner_.Logs(&version);
  if (version == logs_version_) return;
  logs_version_ = version;
  for (const LogRef& ref : logs) {
    std::string key = PositionKey(ref.dir, ref.log);
    if (cursors_.count(key) != 0) continue;
    order_.push_back(key);
    auto& entry = *cursors_.emplace(key, Cursor()).first;
    entry.second.at = CommittedOrNew(key, ref);
    // A stored position is checked against the files before it is used:
    // they may have been removed or the file edited while the service was down.
    if (!entry.second.at.file.empty()) Check(entry.first, entry.second, Files(entry.second.at));
  }
}

Position Forwarder::Collector::CommittedOrNew(const std::string& key, const LogRef& ref) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = committed_.find(key);
  if (it != committed_.end() && it->second.log == ref.log && it->second.dir == ref.dir) return it->second;
  return StartOf(ref.log, ref.dir);
}

bool Forwarder::Collector::Connect(std::string* why, bool* at_tls) {
  std::unique_ptr<Stream> stream = OpenStream(url_, config_.tls, why, at_tls);
  if (stream == nullptr) return false;
  session_ = SpeaksRelp(url_.transport) ? OpenRelpSession(std::move(stream), config_.answer_timeout_ms, why)
                                        : OpenOctetCountingSession(std::move(stream));
  if (session_ == nullptr) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  status_.connected = true;
  return true;
}

void Forwarder::Collector::Failed(const std::string& what, bool connected, Event event) {
  std::string line = OneLine(what, kReasonMost);
  int64_t now = os::MonotonicMs();
  if (!episode_.on) {
    episode_ = Episode();
    episode_.on = true;
    episode_.first_attempt = attempts_;
    episode_.since_wall_ms = os::WallMs();
    episode_.connected_said = connected;
  }
  bool new_failure = std::find(episode_.said.begin(), episode_.said.end(), line) == episode_.said.end();
  if (new_failure && episode_.said.size() < kFailuresSaid) {
    // A certificate refused needs an operator: an error; a collector away
    // is retried.
    if (event == Event::kCollectorTls) {
      Error(event, "forward %s: %s", url_.text.c_str(), line.c_str());
    } else {
      Warning(event, "forward %s: %s", url_.text.c_str(), line.c_str());
    }
    episode_.said.push_back(line);
    episode_.said_at_ms = now;
  } else if (now - episode_.said_at_ms >= config_.remind_every_ms) {
    Warning(event, "forward %s: still failing: %llu attempts since %s; the last: %s", url_.text.c_str(),
            static_cast<unsigned long long>(attempts_ - episode_.first_attempt + 1),
            UtcTime(episode_.since_wall_ms).c_str(), line.c_str());
    episode_.said_at_ms = now;
  }
}

void Forwarder::Collector::Mended() {
  if (!episode_.on) return;
  uint64_t failed = attempts_ - episode_.first_attempt;
  if (failed > 1 || episode_.connect_silent) {
    Info("forward %s: delivering again (failed attempts since %s: %llu)", url_.text.c_str(),
         UtcTime(episode_.since_wall_ms).c_str(), static_cast<unsigned long long>(failed));
  }
  episode_ = Episode();
}

void Forwarder::Collector::Disconnect(const std::string& why) {
  Failed("connection lost: " + why, true);
  SetError(why);
  session_.reset();
  in_flight_.clear();
  std::lock_guard<std::mutex> hold(mutex_);
  status_.connected = false;
  for (auto& c : cursors_) {
    auto it = committed_.find(c.first);
    if (it != committed_.end()) {
      c.second.at = it->second;
    } else {
      // Nothing of this log is safe yet: it starts again from its oldest file.
      c.second.at = StartOf(c.second.at.log, c.second.at.dir);
    }
  }
}

void Forwarder::Collector::SetError(const std::string& why) {
  std::string shown = OneLine(why, kReasonMost);
  std::lock_guard<std::mutex> hold(mutex_);
  status_.last_error = std::move(shown);
}

void Forwarder::Collector::Count(uint64_t CollectorStatus::*counter, uint64_t n) {
  std::lock_guard<std::mutex> hold(mutex_);
  status_.*counter += n;
}

bool Forwarder::Collector::ShipRound(size_t* shipped, std::string* why) {
  for (const std::string& key : order_) {
    size_t window = session_->window();
    if (in_flight_.size() >= window) break;
    size_t n = 0;
    auto it = cursors_.find(key);
    if (!ShipFrom(it->first, it->second, window - in_flight_.size(), &n, why)) return false;
    *shipped += n;
  }
  return true;
}

bool Forwarder::Collector::NextFile(const Position& p, const std::vector<LogFileEntry>& files, LogFileEntry* next) {
  for (const LogFileEntry& f : files) {
    if (f.link) continue;
    if (p.file.empty() || Before(p.generation, p.time, f.generation, f.time)) {
      *next = f;
      return true;
    }
  }
  return false;
}

bool Forwarder::Collector::Listed(const Position& p, const std::vector<LogFileEntry>& files) {
  for (const LogFileEntry& f : files) {
    if (f.name == p.file) return true;
  }
  return false;
}

void Forwarder::Collector::MoveTo(const std::string& key, Cursor& c, const LogFileEntry& next) {
  c.at.Enter(next.name, next.generation, next.time);
  NoteWhole(key, c);
}

void Forwarder::Collector::NoteWhole(const std::string& key, const Cursor& c) {
  if (in_flight_.empty()) {
    SetCommitted(key, c.at);
  } else {
    in_flight_.push_back({in_flight_.back().id, &key, 0, Anchor(), std::unique_ptr<Position>(new Position(c.at))});
  }
}

void Forwarder::Collector::NotePassed(const std::string& key, const Cursor& c, uint64_t id) {
  if (id == 0) {
    SetCommitted(key, c.at);
  } else {
    in_flight_.push_back({id, &key, c.at.offset, c.at.recent.back(), nullptr});
  }
}

bool Forwarder::Collector::ShipFrom(const std::string& key, Cursor& c, size_t room, size_t* shipped, std::string* why) {
  for (int moves = 0; moves < 4 && *shipped < room; ++moves) {
    if (c.at.file.empty()) {
      LogFileEntry first;
      if (!NextFile(c.at, Files(c.at), &first)) return true;
      MoveTo(key, c, first);
    }
    bool consumed_all = false;
    bool finished = false;
    if (!ShipChunk(key, c, room, shipped, &consumed_all, &finished, why)) return false;
    if (!consumed_all) return true;
    // At the end of the file: go on in the next one once there is one.
    std::vector<LogFileEntry> files = Files(c.at);
    if (Check(key, c, files)) continue;
    LogFileEntry next;
    if (!NextFile(c.at, files, &next)) return true;
    if (!finished && Listed(c.at, files)) {
      // The file may have got its last bytes after our read; read it once
      // more knowing that nothing else comes.
      if (!ShipChunk(key, c, room, shipped, &consumed_all, &finished, why)) return false;
      if (!consumed_all) return true;
    } else if (!Listed(c.at, files)) {
      Warning("forward %s: log %s: %s/%s is gone before it was forwarded to its end", url_.text.c_str(),
              c.at.log.c_str(), c.at.dir.c_str(), c.at.file.c_str());
    }
    MoveTo(key, c, next);
  }
  return true;
}

std::string_view Forwarder::Collector::RecordText(const char* data, size_t length) {
  size_t text = length >= 2 && data[length - 2] == '\r' && data[length - 1] == '\n' ? length - 2 : length;
  if (memchr(data, '\r', text) == nullptr) return std::string_view(data, text);
  RecordTextInto(data, length, &record_);
  return record_;
}

bool Forwarder::Collector::ShipChunk(const std::string& key, Cursor& c, size_t room, size_t* shipped,
                                     bool* consumed_all, bool* finished, std::string* why) {
  *consumed_all = false;
  size_t back = 0;
  switch (ReadChunk(c, &back)) {
    case ChunkRead::kRead: break;
    case ChunkRead::kUnreadable: return true;
    case ChunkRead::kGone:
      // The caller goes on in the next file.
      *consumed_all = true;
      *finished = true;
      return true;
  }
  if (!FollowsLastShipped(c, back)) {
    Refind(key, c);
    return true;  // shipped from the new place in the next round
  }
  bool at_end = chunk_.size() < back + kChunk;
  size_t p = back;
  if (!ShipRecords(key, c, room, at_end, *finished, &p, shipped, why)) return false;
  *consumed_all = at_end && p == chunk_.size();
  *finished = true;  // the next read of this call knows a newer file exists
  return true;
}

Forwarder::Collector::ChunkRead Forwarder::Collector::ReadChunk(const Cursor& c, size_t* back) {
  std::string path = c.at.dir + "/" + c.at.file;
  *back = c.at.recent.empty() ? 0 : c.at.recent.back().length;
  if (*back > c.at.offset) *back = 0;
  std::string& data = chunk_;  // kept between reads: no fill of 64 KiB each time
  data.resize(*back + kChunk);
  std::string read_error;
  long got = os::ReadAt(path, c.at.offset - *back, &data[0], data.size(), &read_error);
  uint64_t size = 0;
  if (got < 0 && os::FileSize(path, &size)) {
    // There, but not readable now: tried again in the next round, never skipped.
    SetError(read_error);
    return ChunkRead::kUnreadable;
  }
  // Gone (retention, or removed by hand).
  if (got < 0) return ChunkRead::kGone;
  data.resize(static_cast<size_t>(got));
  return ChunkRead::kRead;
}

bool Forwarder::Collector::FollowsLastShipped(const Cursor& c, size_t back) const {
  return c.at.offset == 0 ||
         (back > 0 && chunk_.size() >= back &&
          Anchor{static_cast<uint32_t>(back), HashBytes(chunk_.data(), back)} == c.at.recent.back());
}

bool Forwarder::Collector::ShipRecords(const std::string& key, Cursor& c, size_t room, bool at_end, bool file_done,
                                       size_t* p, size_t* shipped, std::string* why) {
  const std::string& data = chunk_;
  size_t sent = 0;
  source_.log = c.at.log;
  while (*shipped < room) {
    Cut cut = CutNext(data.data() + *p, data.size() - *p, at_end, file_done);
    if (cut.kind == Cut::kNeedMore) break;
    uint64_t id = in_flight_.empty() ? 0 : in_flight_.back().id;
    if (cut.kind == Cut::kRecord) {
      message_.clear();
      builder_.Append(source_, RecordText(data.data() + *p, cut.length), &message_);
      id = next_id_++;
      if (!session_->Send(message_, id, why)) {
        Count(&CollectorStatus::sent, sent);
        return false;
      }
      ++*shipped;
      ++sent;
    }
    c.at.Pass(data.data() + *p, cut.length);
    NotePassed(key, c, id);
    *p += cut.length;
  }
  Count(&CollectorStatus::sent, sent);
  return true;
}

bool Forwarder::Collector::FindRecent(const std::string& path, const std::vector<Anchor>& recent, uint64_t* offset,
                                      size_t* kept, uint64_t* size) {
  std::vector<uint64_t> found(recent.size(), UINT64_MAX);
  uint64_t at = 0;
  std::string data;
  std::string why;
  for (;;) {
    std::string piece(kChunk, '\0');
    long got = os::ReadAt(path, at + data.size(), &piece[0], piece.size(), &why);
    if (got < 0) break;
    piece.resize(static_cast<size_t>(got));
    data += piece;
    bool at_end = static_cast<size_t>(got) < kChunk;
    size_t p = 0;
    for (;;) {
      Cut cut = CutNext(data.data() + p, data.size() - p, at_end, at_end);
      if (cut.kind == Cut::kNeedMore) break;
      Anchor a{static_cast<uint32_t>(cut.length), HashBytes(data.data() + p, cut.length)};
      for (size_t i = 0; i < recent.size(); ++i) {
        if (found[i] == UINT64_MAX && a == recent[i]) found[i] = at + p + cut.length;
      }
      p += cut.length;
    }
    at += p;
    data.erase(0, p);
    if (at_end) break;
  }
  *size = at + data.size();
  size_t i = recent.size();
  while (i > 0 && found[i - 1] == UINT64_MAX) --i;
  if (i == 0) return false;
  *offset = found[i - 1];
  *kept = i;
  return true;
}

void Forwarder::Collector::Refind(const std::string& key, Cursor& c) {
  std::string path = c.at.dir + "/" + c.at.file;
  uint64_t offset = 0, size = 0;
  size_t kept = 0;
  Count(&CollectorStatus::rewrites_refound);
  if (!FindRecent(path, c.at.recent, &offset, &kept, &size)) {
    Relocate(key, c, Files(c.at),
             c.at.offset > size ? "its position lies past the end of " + path
                                : path + " holds none of the records forwarded last");
    return;
  }
  c.at.offset = offset;
  c.at.recent.resize(kept);
  NoteWhole(key, c);
}

bool Forwarder::Collector::Check(const std::string& key, Cursor& c, const std::vector<LogFileEntry>& files) {
  if (c.at.file.empty()) return false;
  bool any = false;
  for (const LogFileEntry& f : files) {
    if (f.link) continue;
    any = true;
    if (f.name != c.at.file) continue;
    if (f.generation != c.at.generation || f.time != c.at.time) {
      Warning(
          "forward %s: log %s: the position's generation and time of %s (%d, %d) are not its name's; taken "
          "from the name",
          url_.text.c_str(), c.at.log.c_str(), f.name.c_str(), static_cast<int>(c.at.generation),
          static_cast<int>(c.at.time));
      c.at.generation = f.generation;
      c.at.time = f.time;
      NoteWhole(key, c);
    }
    return false;
  }
  LogFileEntry next;
  if (!any || NextFile(c.at, files, &next)) return false;  // nothing yet, or the next file goes on
  Relocate(key, c, files, c.at.dir + "/" + c.at.file + " is gone and no file after it is there");
  return true;
}

void Forwarder::Collector::Relocate(const std::string& key, Cursor& c, const std::vector<LogFileEntry>& files,
                                    const std::string& what) {
  for (auto f = files.rbegin(); f != files.rend() && !c.at.recent.empty(); ++f) {
    if (f->link) continue;
    uint64_t offset = 0, size = 0;
    size_t kept = 0;
    if (!FindRecent(c.at.dir + "/" + f->name, c.at.recent, &offset, &kept, &size)) continue;
    Warning("forward %s: log %s: %s; going on after the last record forwarded, found in %s", url_.text.c_str(),
            c.at.log.c_str(), what.c_str(), f->name.c_str());
    std::vector<Anchor> recent(c.at.recent.begin(), c.at.recent.begin() + static_cast<std::ptrdiff_t>(kept));
    c.at.Enter(f->name, f->generation, f->time);
    c.at.offset = offset;
    c.at.recent = std::move(recent);
    NoteWhole(key, c);
    return;
  }
  Warning("forward %s: log %s: %s; sending the log again from its oldest file", url_.text.c_str(), c.at.log.c_str(),
          what.c_str());
  c.at = StartOf(c.at.log, c.at.dir);
  NoteWhole(key, c);
}

void Forwarder::Collector::SetCommitted(const std::string& key, const Position& p) {
  std::lock_guard<std::mutex> hold(mutex_);
  committed_[key] = p;
  dirty_ = true;
}

void Forwarder::Collector::Commit(uint64_t safe) {
  if (in_flight_.empty() || in_flight_.front().id > safe) return;
  uint64_t n = 0;
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string* key = nullptr;
  Position* at = nullptr;
  while (!in_flight_.empty() && in_flight_.front().id <= safe) {
    InFlight& f = in_flight_.front();
    if (f.key != key) {
      key = f.key;
      auto it = committed_.find(*key);
      at = it != committed_.end() ? &it->second : nullptr;
    }
    if (f.whole != nullptr) {
      at = &committed_[*key];
      *at = std::move(*f.whole);
    } else if (at != nullptr) {
      // A piece passed: the position it was passed in went into
      // committed_ before it (entries apply in order), so `at` is it.
      at->offset = f.offset;
      at->recent.push_back(f.anchor);
      if (at->recent.size() > kAnchors) at->recent.erase(at->recent.begin());
    }
    uint64_t id = f.id;
    in_flight_.pop_front();
    if (in_flight_.empty() || in_flight_.front().id != id) ++n;
  }
  dirty_ = true;
  status_.safe += n;
}

void Forwarder::Collector::SaveIfDue(bool now) {
  int64_t t = os::MonotonicMs();
  std::string text;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!dirty_ || (!now && t - saved_at_ < kSaveEveryMs)) return;
    text = SerializePositions(committed_);
    dirty_ = false;
    saved_at_ = t;
  }
  std::string why;
  if (!os::WriteAtomically(state_file_, text, &why)) {
    // Said once while the state directory stays unusable (forwarding goes
    // on meanwhile), and once more when it is mended.
    if (!save_failing_) Error("forward %s: cannot save the positions: %s", url_.text.c_str(), why.c_str());
    save_failing_ = true;
    std::lock_guard<std::mutex> hold(mutex_);
    dirty_ = true;
    return;
  }
  if (save_failing_) Info("forward %s: positions saved again in %s", url_.text.c_str(), state_file_.c_str());
  save_failing_ = false;
}

void Forwarder::Collector::UpdateBehindIfDue() {
  int64_t t = os::MonotonicMs();
  if (t - behind_at_ < kBehindEveryMs) return;
  behind_at_ = t;
  uint64_t bytes = 0, lines = 0, counted_bytes = 0;
  bool estimated = false;
  Positions positions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    positions = committed_;
  }
  for (const auto& c : cursors_) {
    auto it = positions.find(c.first);
    const Position& p = it != positions.end() ? it->second : c.second.at;
    for (const LogFileEntry& f : Files(p)) {
      if (f.link) continue;
      bool current = f.name == p.file;
      if (!current && !p.file.empty() && !Before(p.generation, p.time, f.generation, f.time)) continue;
      uint64_t from = current ? std::min<uint64_t>(p.offset, f.size) : 0;
      bytes += f.size - from;
      if (counted_bytes + (f.size - from) <= kCountLinesUpTo) {
        lines += CountRecords(p.dir + "/" + f.name, from, f.size);
        counted_bytes += f.size - from;
      } else {
        estimated = true;
      }
    }
  }
  if (estimated) {
    // The lines of the rest at the size of the records counted, or of a
    // typical record when none was.
    uint64_t rest = bytes - counted_bytes;
    lines += lines > 0 ? static_cast<uint64_t>(static_cast<double>(rest) * lines / counted_bytes) : rest / 200;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  status_.behind_bytes = bytes;
  status_.behind_lines = lines;
  status_.lines_estimated = estimated;
}

uint64_t Forwarder::Collector::CountRecords(const std::string& path, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  std::string piece(kChunk, '\0');
  std::string why;
  bool line_start = true;
  for (uint64_t at = from; at < to;) {
    long got = os::ReadAt(path, at, &piece[0], static_cast<size_t>(std::min<uint64_t>(kChunk, to - at)), &why);
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      if (line_start && piece[i] >= '0' && piece[i] <= '9') ++n;
      line_start = piece[i] == '\n';
    }
    at += static_cast<uint64_t>(got);
  }
  return n;
}

}  // namespace forward
}  // namespace trqlogd
