// Clocks and broken-down time off Windows: the C library's, in the zone TZ
// names.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
  bool Follow(char* key, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unset TZ (the zone file) and an empty one (UTC) differ: the first
    // character tells them apart.
    const char* zone = getenv("TZ");
    const char* text = zone == nullptr ? "" : zone;
    const size_t length = strlen(text);
    const char mark = zone == nullptr ? '-' : '=';
    if (!read_ || seen_.size() != length + 1 || seen_[0] != mark || seen_.compare(1, length, text, length) != 0) {
      tzset();
      read_ = false;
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
    if (key == nullptr) return true;
    if (capacity < seen_.size() + 1) return false;
    memcpy(key, seen_.c_str(), seen_.size() + 1);
    return true;
  }

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  bool read_ = false;  // seen_ holds the key of the TZ that tzset read last
  std::string seen_;
};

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

void RealCurrentLocalClock(LocalClock* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Zone().Follow(nullptr, 0);
  tm local{};
  time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) local = tm{};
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
  // mktime reads TZ itself (it calls tzset); following here keeps the text
  // that LocalZoneKey compares with up to date.
  Zone().Follow(nullptr, 0);
  time_t value = mktime(&fields);
  // time_t is wider than the library's values here; what a 32-bit time_t
  // could not hold fails as it would there.
  if (value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace os
}  // namespace trq
