// Opening the log directories and the files in them. Every file in a log's
// directory is opened relative to that directory and never through a
// symbolic link: someone who may write there must not make the service write
// or truncate a file elsewhere.
#ifndef TRQLOGD_LOG_DIR_H_
#define TRQLOGD_LOG_DIR_H_

#include <string>

#include "os/files.h"

namespace trqlogd {

// Opens the log directory `path`, creating what is missing of it (mode 0755
// for those it makes) as os::OpenMakingDirectories does: links are refused
// from the first directory made on. kNoHandle with `why` on failure.
os::Handle OpenLogDirectory(const std::string& path, std::string* why);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_DIR_H_
