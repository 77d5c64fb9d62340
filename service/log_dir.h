// Opening the log directories and the files in them. Every file in a log's
// directory is opened relative to that directory and never through a
// symbolic link: someone who may write there must not make the service write
// or truncate a file elsewhere.
#ifndef TRQLOGD_LOG_DIR_H_
#define TRQLOGD_LOG_DIR_H_

#include <string>

#include "sys/files.h"

namespace trqlogd {

// A directory or file handle that closes itself.
class FileHandle {
 public:
  explicit FileHandle(sys::Handle handle = sys::kNoHandle) : handle_(handle) {}
  ~FileHandle() { Reset(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  sys::Handle get() const { return handle_; }
  bool valid() const { return handle_ != sys::kNoHandle; }
  sys::Handle Release() {
    sys::Handle handle = handle_;
    handle_ = sys::kNoHandle;
    return handle;
  }
  void Reset(sys::Handle handle = sys::kNoHandle);

 private:
  sys::Handle handle_;
};

// Opens the directory `path`, creating what is missing of it (as mkdir -p).
// The part that exists is opened as it is configured, links included; every
// directory made here is opened from its parent without following a link,
// so none can be swapped for one in between. kNoHandle with `why` on
// failure.
sys::Handle OpenLogDirectory(const std::string& path, std::string* why);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_DIR_H_
