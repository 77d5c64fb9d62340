// trqlog's platform seam off Windows (platform.h): standard streams as they
// are, argv as it is, stat for a file's identity.
#include <stdio.h>
#include <sys/stat.h>

#include "platform.h"

namespace trqlog {

void SetUpStandardStreams() {}

bool Write(Stream stream, const std::string& utf8) {
  FILE* file = stream == Stream::kOutput ? stdout : stderr;
  bool whole = fwrite(utf8.data(), 1, utf8.size(), file) == utf8.size();
  return fflush(file) == 0 && whole;
}

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return identity;
  identity.known = true;
  identity.volume = static_cast<uint64_t>(info.st_dev);
  identity.file = static_cast<uint64_t>(info.st_ino);
  identity.size = static_cast<uint64_t>(info.st_size);
  return identity;
}

}  // namespace trqlog
