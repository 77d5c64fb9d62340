// Clocks and broken-down time off Windows: the C library's, in the zone TZ
// names.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "os/os.h"

namespace trq {
namespace os {
namespace {

int32_t RealCurrentTime() { return static_cast<int32_t>(static_cast<uint32_t>(time(nullptr))); }

// The C library reads TZ only in tzset: localtime_r keeps the zone it read
// last, while mktime (and anything else that calls tzset) takes up a new TZ.
// So after a program sets TZ without tzset, two conversions of one value
// could differ, and a conversion kept under TZ's text could belong to
// another zone. Every local conversion here first makes the C library read
// TZ again when its text differs from the one it read last; the zone in use
// then always matches TZ's text, which LocalZoneKey names.
class ZoneFollower {
 public:
  // Writes the key of the current TZ (see LocalZoneKey) into `key` and makes
  // the C library's zone that of this TZ. Returns false, leaving `key` as it
  // was, when the key does not fit in `capacity` bytes; the zone follows TZ
  // all the same.
  //
  // Every time stamp passes here, so the common case takes no lock: each
  // thread keeps the key it last saw beside the round of the shared text it
  // saw it in. While TZ still reads as that key and no thread has made the
  // C library read another TZ since (the round is unchanged), the zone in
  // use is this key's and nothing is to be done.
  bool Follow(char* key, size_t capacity) {
    const char* zone = getenv("TZ");
    ThreadSeen& mine = t_seen;
    if (mine.round != 0 && mine.round == round_.load(std::memory_order_acquire) && mine.Matches(zone)) {
      if (key == nullptr) return true;
      if (capacity < mine.length + 1) return false;
      memcpy(key, mine.key, mine.length + 1);
      return true;
    }
    return FollowLocked(zone, key, capacity);
  }

  // Follows TZ and returns the round of the zone now in use, which stays the
  // same for as long as the zone does; 0 when none can be told (then keep
  // nothing).
  uint64_t FollowRound() {
    Follow(nullptr, 0);
    const uint64_t round = t_seen.round;
    return round == round_.load(std::memory_order_acquire) ? round : 0;
  }

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  // Keys longer than this are compared under the lock every time.
  static constexpr size_t kThreadKeyRoom = 64;

  // A thread's last key, as mark and TZ's text (see FollowLocked), and the
  // round of the shared text it was taken in; round 0: none.
  struct ThreadSeen {
    uint64_t round;
    size_t length;
    char key[kThreadKeyRoom];

    bool Matches(const char* zone) const {
      const char mark = zone == nullptr ? '-' : '=';
      if (key[0] != mark) return false;
      const char* text = zone == nullptr ? "" : zone;
      return strcmp(key + 1, text) == 0;
    }
  };
  static thread_local ThreadSeen t_seen;

  bool FollowLocked(const char* zone, char* key, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unset TZ (the zone file) and an empty one (UTC) differ: the first
    // character tells them apart.
    const char* text = zone == nullptr ? "" : zone;
    const size_t length = strlen(text);
    const char mark = zone == nullptr ? '-' : '=';
    t_seen.round = 0;
    if (!read_ || seen_.size() != length + 1 || seen_[0] != mark || seen_.compare(1, length, text, length) != 0) {
      tzset();
      read_ = false;
      // A new round: every thread's kept key is out of date.
      round_.fetch_add(1, std::memory_order_acq_rel);
      try {
        seen_.assign(1, mark);
        seen_.append(text, length);
      } catch (const std::bad_alloc&) {
        // No text to compare with: the next call reads TZ again, and no
        // conversion is kept under a key meanwhile.
        return false;
      }
      read_ = true;
    }
    if (seen_.size() < kThreadKeyRoom) {
      memcpy(t_seen.key, seen_.c_str(), seen_.size() + 1);
      t_seen.length = seen_.size();
      t_seen.round = round_.load(std::memory_order_relaxed);
    }
    if (key == nullptr) return true;
    if (capacity < seen_.size() + 1) return false;
    memcpy(key, seen_.c_str(), seen_.size() + 1);
    return true;
  }

  std::mutex mutex_;
  bool read_ = false;  // seen_ holds the key of the TZ that tzset read last
  std::string seen_;
  // Counts the texts that tzset was made to read, from 1.
  std::atomic<uint64_t> round_{1};
};

thread_local ZoneFollower::ThreadSeen ZoneFollower::t_seen{};

ZoneFollower* NewZoneFollower();

// Used until the process ends, so never destroyed under a late caller.
ZoneFollower& Zone() {
  static ZoneFollower* const follower = NewZoneFollower();
  return *follower;
}

// A fork while another thread holds the lock would leave it held in the
// child for good: the fork waits for it, and both sides release it after.
void LockBeforeFork() { Zone().Lock(); }
void UnlockAfterFork() { Zone().Unlock(); }

ZoneFollower* NewZoneFollower() {
  auto* follower = new ZoneFollower;
  pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
  return follower;
}

// Each thread's last local conversion of the clock's second: the stamps of
// the milliseconds form read the clock many times within one second.
struct KeptClockSecond {
  uint64_t round;  // of the zone it was converted in; 0: none kept
  time_t seconds;
  tm local;
};
thread_local KeptClockSecond t_clock_second{};

void RealCurrentLocalClock(LocalClock* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t round = Zone().FollowRound();
  KeptClockSecond& kept = t_clock_second;
  if (round == 0 || kept.round != round || kept.seconds != now.tv_sec) {
    kept.round = 0;
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &kept.local) == nullptr) kept.local = tm{};
    kept.seconds = now.tv_sec;
    kept.round = round;
  }
  const tm& local = kept.local;
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  out->millisecond = static_cast<int>(now.tv_nsec / 1000000);
}

constexpr TimePieces kRealTimePieces = {RealCurrentTime, RealCurrentLocalClock};
TimePieces g_time_pieces = kRealTimePieces;

}  // namespace

TimePieces& time_pieces() { return g_time_pieces; }
const TimePieces& real_time_pieces() { return kRealTimePieces; }

// localtime_r and gmtime_r rather than localtime and gmtime: their results
// are the caller's, so threads do not share one record.
bool LocalTime(int32_t value, tm* out) {
  Zone().Follow(nullptr, 0);
  time_t seconds = value;
  return localtime_r(&seconds, out) != nullptr;
}

bool LocalTimeInKeyedZone(int32_t value, tm* out, int32_t* offset_seconds) {
  time_t seconds = value;
  if (localtime_r(&seconds, out) == nullptr) return false;
  *offset_seconds = static_cast<int32_t>(out->tm_gmtoff);
  return true;
}

bool LocalTimeAndOffset(int32_t value, tm* out, int32_t* offset_seconds) {
  Zone().Follow(nullptr, 0);
  return LocalTimeInKeyedZone(value, out, offset_seconds);
}

bool UtcTime(int32_t value, tm* out) {
  time_t seconds = value;
  return gmtime_r(&seconds, out) != nullptr;
}

bool LocalZoneKey(char* key, size_t capacity) { return key != nullptr && Zone().Follow(key, capacity); }

int32_t LocalTimeToValue(const tm& local) {
  tm fields{};
  fields.tm_sec = local.tm_sec;
  fields.tm_min = local.tm_min;
  fields.tm_hour = local.tm_hour;
  fields.tm_mday = local.tm_mday;
  fields.tm_mon = local.tm_mon;
  fields.tm_year = local.tm_year;
  fields.tm_isdst = -1;
  // mktime reads TZ itself (it calls tzset), so it follows TZ's current
  // text without Follow. That leaves the key that LocalZoneKey compares with
  // alone, which stays right: the key is taken anew whenever TZ's text
  // differs from it, and then the C library is made to read TZ again.
  time_t value = mktime(&fields);
  // time_t is wider than the library's values here; what a 32-bit time_t
  // could not hold fails as it would there.
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace os
}  // namespace trq
