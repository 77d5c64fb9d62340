// The process off Windows: the executable's path and the process id.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "os/os.h"
#include "os/utf8.h"

namespace trq {
namespace os {
namespace {

// The executable's path as the system links it. A process's executable
// never changes (exec replaces the whole image), so it is read once: the log
// writers ask for it on every line, and the link costs a path walk each time.
std::string ReadExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) {
      path.clear();
      break;
    }
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  return path;
}

// The link's UTF-16 form, decoded once as well.
std::u16string ExecutablePathOnce() {
  const std::string link = ReadExecutableLink();
  return utf8::FromUtf8(link.data(), link.size());
}

size_t RealExecutablePath(Char* destination, size_t capacity) {
  static const std::u16string path = ExecutablePathOnce();
  // Whole characters only, as the decoding of a cut would give them.
  size_t n = path.size() < capacity ? path.size() : capacity;
  if (n < path.size() && n > 0 && path[n - 1] >= 0xD800 && path[n - 1] <= 0xDBFF) --n;
  if (n != 0) memcpy(destination, path.data(), n * sizeof(Char));
  if (n < capacity) destination[n] = 0;
  return n;
}

constexpr ProcessPieces kRealProcessPieces = {RealExecutablePath};
ProcessPieces g_process_pieces = kRealProcessPieces;

// The process id, kept after the first call (the log writers put it in every
// line, and getpid is a system call); a forked child forgets it.
std::atomic<uint32_t> g_process_id{0};
void ForgetProcessId() { g_process_id.store(0, std::memory_order_relaxed); }

}  // namespace

ProcessPieces& process_pieces() { return g_process_pieces; }
const ProcessPieces& real_process_pieces() { return kRealProcessPieces; }

uint32_t ProcessId() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetProcessId);
  (void)registered;
  uint32_t id = g_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<uint32_t>(getpid());
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace os
}  // namespace trq
