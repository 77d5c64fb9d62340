// A log's directory for the names that clients send.
#ifndef TRQLOGD_LOG_DIRECTORY_H_
#define TRQLOGD_LOG_DIRECTORY_H_

#include <string>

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

}  // namespace trqlogd

#endif  // TRQLOGD_LOG_DIRECTORY_H_
