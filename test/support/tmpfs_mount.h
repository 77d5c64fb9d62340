// A tmpfs of a test's own (Linux): for a full or read-only file system
// made on demand. Mounting needs the right to; a test that cannot mount
// says so and is skipped.
#ifndef TRQ_TEST_SUPPORT_TMPFS_MOUNT_H_
#define TRQ_TEST_SUPPORT_TMPFS_MOUNT_H_

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <utility>

namespace trq_test {

// Mounts a tmpfs at `dir` (made where missing) with mount(2)'s `flags` and
// tmpfs `options` ("size=1m", ...); false when mounting is not permitted here.
inline bool MountTmpfs(const std::string& dir, const char* options, unsigned long flags = 0) {
  mkdir(dir.c_str(), 0755);
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
}

// Unmounts `dir` at the end of its scope (lazily: open files do not hold it).
class Unmount {
 public:
  explicit Unmount(std::string dir) : dir_(std::move(dir)) {}
  ~Unmount() { umount2(dir_.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  std::string dir_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_TMPFS_MOUNT_H_
