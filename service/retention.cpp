// Retention (retention.h): the choice of the files that go.
#include "retention.h"

#include <stdint.h>

#include <algorithm>
#include <tuple>

namespace trqlogd {
namespace {

// The decision's state: which files are chosen, and the choosing itself.
class Chooser {
 public:
  Chooser(const std::vector<RetentionSet>& sets, const MayRemoveFile& may_remove)
      : sets_(sets), may_remove_(may_remove), chosen_(sets.size()) {
    for (size_t s = 0; s < sets.size(); ++s) chosen_[s].assign(sets[s].files.size(), false);
  }

  // The files that may go at all: every one but the newest of its set.
  size_t Removable(size_t set) const { return sets_[set].files.empty() ? 0 : sets_[set].files.size() - 1; }
  bool Chosen(size_t set, size_t file) const { return chosen_[set][file]; }
  uint64_t Size(size_t set, size_t file) const { return sets_[set].files[file].size; }

  // Chooses the file for `reason` when it may go; true when it is chosen.
  bool Choose(size_t set, size_t file, RemovalReason reason) {
    if (chosen_[set][file]) return true;
    if (!may_remove_(sets_[set], sets_[set].files[file], reason == RemovalReason::kFloor)) return false;
    chosen_[set][file] = true;
    removals_.push_back({set, file, reason});
    return true;
  }

  // The bytes of the files of `set` (every set when `set` is npos) not chosen.
  uint64_t Remaining(size_t set) const {
    uint64_t sum = 0;
    for (size_t s = 0; s < sets_.size(); ++s) {
      if (set != kAll && s != set) continue;
      for (size_t f = 0; f < sets_[s].files.size(); ++f) {
        if (!chosen_[s][f]) sum += Size(s, f);
      }
    }
    return sum;
  }

  // The bytes chosen on `volume`.
  uint64_t ChosenOn(uint64_t volume) const {
    uint64_t sum = 0;
    for (const RetentionRemoval& r : removals_) {
      if (sets_[r.set].volume == volume) sum += Size(r.set, r.file);
    }
    return sum;
  }

  // Every removable file of every set, oldest first: by the last write,
  // where a set's files each count as no older than the ones before them,
  // so that a set's own order is kept whatever its files' times say.
  std::vector<std::pair<size_t, size_t>> OldestFirst() const {
    std::vector<std::tuple<int64_t, size_t, size_t>> keyed;
    for (size_t s = 0; s < sets_.size(); ++s) {
      int64_t newest = INT64_MIN;
      for (size_t f = 0; f < Removable(s); ++f) {
        newest = std::max(newest, sets_[s].files[f].modified);
        keyed.emplace_back(newest, s, f);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& k : keyed) out.emplace_back(std::get<1>(k), std::get<2>(k));
    return out;
  }

  std::vector<RetentionRemoval> Take() { return std::move(removals_); }

  static constexpr size_t kAll = static_cast<size_t>(-1);

 private:
  const std::vector<RetentionSet>& sets_;
  const MayRemoveFile& may_remove_;
  std::vector<std::vector<bool>> chosen_;
  std::vector<RetentionRemoval> removals_;
};

// The bounds of one log's files: their count, their size, their age.
void ChooseInSet(const Settings& settings, size_t s, const RetentionSet& set, int64_t now, Chooser* c) {
  const size_t count = set.files.size();
  if (settings.keep_files != 0 && count > settings.keep_files) {
    for (size_t f = 0; f < count - settings.keep_files && f < c->Removable(s); ++f) {
      c->Choose(s, f, RemovalReason::kFileCount);
    }
  }
  if (settings.max_log_size != 0) {
    // The oldest files whose going brings the set within its bound; one
    // that may not go yet is counted as if it went.
    uint64_t remaining = c->Remaining(s);
    for (size_t f = 0; f < c->Removable(s) && remaining > settings.max_log_size; ++f) {
      if (c->Chosen(s, f)) continue;
      remaining -= c->Size(s, f);
      c->Choose(s, f, RemovalReason::kSize);
    }
  }
  if (settings.max_age_s != 0) {
    for (size_t f = 0; f < c->Removable(s); ++f) {
      if (!c->Chosen(s, f) && now - set.files[f].modified > static_cast<int64_t>(settings.max_age_s)) {
        c->Choose(s, f, RemovalReason::kAge);
      }
    }
  }
}

}  // namespace

uint64_t FreeSpaceFloor(const Settings& settings, uint64_t total) {
  if (settings.keep_free_percent != 0) return total / 100 * settings.keep_free_percent;
  return settings.keep_free;
}

bool RetentionOnTimer(const Settings& settings) {
  return settings.max_log_size != 0 || settings.max_total_size != 0 || settings.max_age_s != 0 ||
         settings.keep_free != 0 || settings.keep_free_percent != 0;
}

std::vector<RetentionRemoval> ChooseRemovals(const Settings& settings, const std::vector<RetentionSet>& sets,
                                             const std::vector<RetentionVolume>& volumes, int64_t now,
                                             const MayRemoveFile& may_remove) {
  Chooser c(sets, may_remove);
  for (size_t s = 0; s < sets.size(); ++s) ChooseInSet(settings, s, sets[s], now, &c);
  const std::vector<std::pair<size_t, size_t>> oldest_first = c.OldestFirst();
  if (settings.max_total_size != 0) {
    uint64_t remaining = c.Remaining(Chooser::kAll);
    for (const auto& f : oldest_first) {
      if (remaining <= settings.max_total_size) break;
      if (c.Chosen(f.first, f.second)) continue;
      remaining -= c.Size(f.first, f.second);
      c.Choose(f.first, f.second, RemovalReason::kSize);
    }
  }
  for (const RetentionVolume& v : volumes) {
    if (v.floor == 0 || v.free >= v.floor) continue;
    // What the other bounds free already counts; then the oldest files of
    // the volume go, each that may go, until the floor is kept.
    uint64_t freed = c.ChosenOn(v.volume);
    const uint64_t need = v.floor - v.free;
    for (const auto& f : oldest_first) {
      if (freed >= need) break;
      if (sets[f.first].volume != v.volume || c.Chosen(f.first, f.second)) continue;
      if (c.Choose(f.first, f.second, RemovalReason::kFloor)) freed += c.Size(f.first, f.second);
    }
  }
  return c.Take();
}

}  // namespace trqlogd
