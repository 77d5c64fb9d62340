#include "log_directory.h"

#include "common/log_config.h"
#include "os/os.h"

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

}  // namespace trqlogd
