// The process on Windows: the executable's path and the process id.
#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

size_t RealExecutablePath(Char* destination, size_t capacity) {
  DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  return GetModuleFileNameW(nullptr, destination, size);
}

constexpr ProcessPieces kRealProcessPieces = {RealExecutablePath};
ProcessPieces g_process_pieces = kRealProcessPieces;

}  // namespace

ProcessPieces& process_pieces() { return g_process_pieces; }
const ProcessPieces& real_process_pieces() { return kRealProcessPieces; }

uint32_t ProcessId() { return GetCurrentProcessId(); }

}  // namespace os
}  // namespace trq
