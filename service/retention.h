// Retention: which log files go, so that the disk never fills. The bounds
// (settings.h): files per log, the size of a log's files together, the size
// of every file set the service knows together, the age of a file's newest
// line, and the free space kept on each file system. The decision is made
// here, from listed file sets and measured free space, and nothing else:
// LogFiles lists, measures, asks the collectors and removes
// (log_retention.cpp).
//
// Oldest first: within a set in the order the reader reads it (the order
// the files were written), across sets by the time of their last write. The
// newest file of each set (the one its log writes, or wrote last) never
// goes. A count, size or age bound removes the files that its bound needs,
// no more: a file that may not go yet (a collector has not finished it and
// its grace lasts) stays, and no newer file goes in its place. The
// free-space floor goes on to the next file instead, and overrides the
// grace.
#ifndef TRQLOGD_RETENTION_H_
#define TRQLOGD_RETENTION_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "log_file_set.h"
#include "settings.h"
#include "stats.h"

namespace trqlogd {

// One log's files in one directory (its own, or the fallback).
struct RetentionSet {
  std::string log;  // its name as in paths
  std::string dir;
  std::vector<LogFileEntry> files;  // in the reader's order
  uint64_t volume = 0;              // the file system it is on (os::Space)
};

// A file system that holds sets, as measured: below `floor` free bytes,
// files on it go.
struct RetentionVolume {
  uint64_t volume = 0;
  uint64_t free = 0;
  uint64_t floor = 0;  // 0: none
};

// The free bytes that the settings keep on a file system of `total` bytes:
// keep-free's bytes, or its share of `total`; 0 for none.
uint64_t FreeSpaceFloor(const Settings& settings, uint64_t total);

// Whether retention looks at the files beyond the creation of a new one
// (on a timer, and for room before a line would be dropped).
bool RetentionOnTimer(const Settings& settings);

struct RetentionRemoval {
  size_t set, file;  // indices into the sets and their files
  RemovalReason reason;
};

// Asked before a file is chosen: whether it may go now. `floor`: it would
// go for the free-space floor. `set` is an element of the `sets` given to
// ChooseRemovals.
using MayRemoveFile = std::function<bool(const RetentionSet& set, const LogFileEntry& file, bool floor)>;

// The files that go under `settings`' bounds, in the order they should be
// removed; `now` is the time the ages are measured from (seconds since
// 1970). A volume that `volumes` does not list has no floor.
std::vector<RetentionRemoval> ChooseRemovals(const Settings& settings, const std::vector<RetentionSet>& sets,
                                             const std::vector<RetentionVolume>& volumes, int64_t now,
                                             const MayRemoveFile& may_remove);

}  // namespace trqlogd

#endif  // TRQLOGD_RETENTION_H_
