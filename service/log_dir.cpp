/*
 * Opens a log's directory, making its missing levels first.
 */
#include "log_dir.h"

namespace trqlogd {

os::Handle OpenLogDirectory(const std::string& path, std::string* why) {
  // 0755 leaves writing to the owner; others may list and enter.
  return os::OpenMakingDirectories(path, 0755, why);
}

}  // namespace trqlogd
