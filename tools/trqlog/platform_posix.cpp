// trqlog's platform seam off Windows (platform.h): standard streams as they
// are, argv as it is, stat for a file's identity, pread for a file's bytes,
// and the library's converter for the ANSI code page that TRQ_ACP names.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.h"
#include "os/utf8.h"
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

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : handle_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool ReadOnlyFile::ok() const { return handle_ >= 0; }

size_t ReadOnlyFile::ReadAt(uint64_t offset, char* out, size_t length) {
  size_t done = 0;
  while (handle_ >= 0 && done < length) {
    ssize_t n = pread(static_cast<int>(handle_), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string AnsiToUtf8(const char* text, size_t length) {
  // No byte of an ANSI code page gives more than one UTF-16 unit.
  std::basic_string<TRQ_WCHAR> wide(length, 0);
  size_t units = trq::os::AnsiToWide(text, length, &wide[0], wide.size());
  return trq::utf8::ToUtf8(wide.data(), units, trq::utf8::Unpaired::kReplacementCharacter);
}

}  // namespace trqlog
