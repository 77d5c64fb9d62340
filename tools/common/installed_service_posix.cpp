// The installed service's state directory off Windows (installed_service.h):
// the systemd unit's.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/installed_service.h"

namespace trq_tools {

InstalledStateDir FindInstalledStateDir(PathEncoding) {
  const char* test_dir = getenv("TRQ_TEST_UNIT_STATE_DIR");
  const std::string dir = test_dir != nullptr && *test_dir != 0 ? test_dir : TRQ_UNIT_STATE_DIR;
  struct stat st;
  // A directory that this user may not look into is there all the same:
  // the service's, readable to its group and to root.
  if (stat(dir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno != EACCES) return {};
  return {dir, "the systemd unit's"};
}

}  // namespace trq_tools
