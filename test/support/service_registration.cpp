#include "service_registration.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <stdlib.h>
#endif

#include <filesystem>
#include <sstream>

#include "temp_dir.h"

namespace trq_test {
namespace {

using trq::log_service::kProtocol;
using trq::log_service::kServiceName;

// The file's lines without any earlier entry of the log service.
[[maybe_unused]] std::string WithoutLogService(const std::string& text) {
  std::istringstream in(text);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.rfind(kServiceName, 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

std::string Entry(uint16_t port) {
  return port == 0 ? std::string() : std::string(kServiceName) + " " + std::to_string(port) + "/" + kProtocol + "\n";
}

}  // namespace

#if defined(_WIN32)
ServiceEntry::ServiceEntry(uint16_t registeredPort) {
  char system[MAX_PATH];
  UINT n = GetSystemDirectoryA(system, MAX_PATH);
  path_ = std::string(system, n) + trq::log_service::kServicesBelowSystemDirectory;
  std::error_code ignored;
  had_file_ = std::filesystem::exists(path_, ignored);
  if (had_file_) saved_ = ReadFile(path_);
  WriteFile(path_, WithoutLogService(saved_) + Entry(registeredPort));
}

ServiceEntry::~ServiceEntry() {
  if (had_file_) {
    WriteFile(path_, saved_);
  } else {
    DeleteFileA(path_.c_str());
  }
}
#else
ServiceEntry::ServiceEntry(uint16_t registeredPort) {
  dir_ = std::make_unique<TempDir>();
  path_ = dir_->native() + "/services";
  WriteFile(path_, "# test services\n" + Entry(registeredPort));
  setenv(trq::log_service::kServicesVariable, path_.c_str(), 1);
}

ServiceEntry::~ServiceEntry() { unsetenv(trq::log_service::kServicesVariable); }
#endif

}  // namespace trq_test
