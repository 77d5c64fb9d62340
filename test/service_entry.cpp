/*
 * Gives a test its own entry for the log service for as long as a ServiceEntry object lives: the
 * constructor puts a services file in place and the destructor undoes it. On Windows the system's
 * own file is rewritten with its other lines kept, and its saved bytes are written back at the
 * end. Elsewhere a new file in a temporary directory is used, and TRQ_SERVICES names it. In both
 * cases path_ carries the file's location from constructor to destructor.
 */
#include "service_entry.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

namespace trq_test {
namespace {

[[maybe_unused]] bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *out = all.str();
  return true;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file's lines without any earlier entry of the log service.
[[maybe_unused]] std::string WithoutLogService(const std::string& text) {
  std::istringstream in(text);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "KTESvorlog") == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Port 0 gives no entry at all; 5000 gives "KTESvorlog 5000/tcp" and a line feed.
std::string Entry(uint16_t port) {
  return port == 0 ? std::string() : "KTESvorlog " + std::to_string(port) + "/tcp\n";
}

}  // namespace

#if defined(_WIN32)
ServiceEntry::ServiceEntry(uint16_t registeredPort) {
  char system[MAX_PATH];
  UINT n = GetSystemDirectoryA(system, MAX_PATH);
  path_ = std::string(system, n) + "\\drivers\\etc\\services";
  had_file_ = ReadFile(path_, &saved_);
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
  char directory[] = "/tmp/trq-services-XXXXXX";
  // path_ stays empty here, which tells the destructor that there is nothing to remove.
  if (mkdtemp(directory) == nullptr) return;
  path_ = std::string(directory) + "/services";
  WriteFile(path_, "# test services\n" + Entry(registeredPort));
  setenv("TRQ_SERVICES", path_.c_str(), 1);
}

ServiceEntry::~ServiceEntry() {
  unsetenv("TRQ_SERVICES");
  if (path_.empty()) return;
  // The file goes first because rmdir removes only an empty directory.
  unlink(path_.c_str());
  rmdir(path_.substr(0, path_.rfind('/')).c_str());
}
#endif

}  // namespace trq_test
