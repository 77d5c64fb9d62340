// A log's directory: which one it is for the names that clients send (the
// library's lookup), and opening it and the files in it. Every file in a
// log's directory is opened relative to that directory and never through a
// symbolic link: someone who may write there must not make the service write
// or truncate a file elsewhere.
#ifndef TRQLOGD_LOG_DIRECTORY_H_
#define TRQLOGD_LOG_DIRECTORY_H_

#include <string>

#include "os/files.h"

namespace trqlogd {

// The directory of `log` (its name in the code page, as the record carries
// it) of `product` as the library resolves it (TRQGetLogDir), a path of this
// system. False with `why` naming the cause and its remedy
// (common/log_config.h) when it cannot be resolved.
bool ResolveLogDir(const std::string& product, const std::string& log, std::string* dir, std::string* why);

// Whether the service writes the log `path_log` (its name as in paths,
// UTF-8) of `product` to `dir`: its directory as resolved now, or its place
// under the fallback directory `fallback_dir`.
bool IsLogDirOf(const std::string& product, const std::string& fallback_dir, const std::string& path_log,
                const std::string& dir);

// Opens the log directory `path`, creating what is missing of it (mode 0755
// for those it makes) as os::OpenMakingDirectories does: links are refused
// from the first directory made on. kNoHandle with `why` on failure.
os::Handle OpenLogDirectory(const std::string& path, std::string* why);

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_DIRECTORY_H_
