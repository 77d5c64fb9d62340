#include "log_directory.h"

#include "common/log_config.h"
#include "os/os.h"
#include "os/utf8.h"

namespace trqlogd {

bool ResolveLogDir(const std::string& product, const std::string& log, std::string* dir, std::string* why) {
  // A record's log name field holds at most 15 characters; the product key
  // is cut at 127.
  trq::os::Char wide_product[128] = {};
  trq::os::AnsiToWide(product.data(), product.size(), wide_product, 127);
  trq::os::Char wide_log[16] = {};
  trq::os::AnsiToWide(log.data(), log.size(), wide_log, 15);
  return trq_tools::ResolveLogDir(wide_product, wide_log, trq_tools::LogLookup::kAnyLog, dir, why);
}

bool IsLogDirOf(const std::string& product, const std::string& fallback_dir, const std::string& path_log,
                const std::string& dir) {
  // A name that would step out of its directory is none the service
  // writes: it is never joined to a path, whatever the lookup makes of it.
  if (path_log.empty() || path_log == "." || path_log == ".." || path_log.find_first_of("/\\:") != std::string::npos) {
    return false;
  }
  if (dir == fallback_dir + "/" + path_log) return true;
  const trq::utf8::Text log = trq::utf8::FromUtf8(path_log.data(), path_log.size());
  if (log.size() > 15) return false;  // no name the service writes
  trq::os::Char wide_product[128] = {};
  trq::os::AnsiToWide(product.data(), product.size(), wide_product, 127);
  trq::os::Char wide_log[16] = {};
  log.copy(wide_log, log.size());
  std::string resolved, why;
  return trq_tools::ResolveLogDir(wide_product, wide_log, trq_tools::LogLookup::kAnyLog, &resolved, &why) &&
         resolved == dir;
}

os::Handle OpenLogDirectory(const std::string& path, std::string* why) {
  return os::OpenMakingDirectories(path, 0755, why);
}

}  // namespace trqlogd
