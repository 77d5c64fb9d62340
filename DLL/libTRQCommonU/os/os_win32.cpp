// The platform layer on Windows.
#include <windows.h>

#include "os.h"

namespace trq {
namespace os {
namespace {

HMODULE g_module = nullptr;  // the library's own module, kept from load

bool RealTlsSet(TlsSlot slot, void* value) { return TlsSetValue(slot, value) != FALSE; }

void* RealHeapAllocZeroed(size_t size) { return ::HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
void RealHeapFree(void* block) {
  if (block != nullptr) ::HeapFree(GetProcessHeap(), 0, block);
}

size_t RealExecutablePath(Char* destination, size_t capacity) {
  DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  return GetModuleFileNameW(nullptr, destination, size);
}

constexpr Pieces kRealPieces = {RealHeapAllocZeroed, RealHeapFree, RealTlsSet, RealExecutablePath};
Pieces g_pieces = kRealPieces;

// The library's answer to the loader's notifications.
BOOL OnLoaderNotification(HINSTANCE instance, DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_module = instance;
      if (!OnProcessAttach()) {
        OnProcessDetach();
        return FALSE;
      }
      break;
    case DLL_THREAD_DETACH:
      OnThreadDetach();
      break;
    case DLL_PROCESS_DETACH:
      OnProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace

Pieces& pieces() { return g_pieces; }
const Pieces& real_pieces() { return kRealPieces; }

TlsSlot TlsAlloc() {
  DWORD slot = ::TlsAlloc();
  return slot == TLS_OUT_OF_INDEXES ? kInvalidTlsSlot : static_cast<TlsSlot>(slot);
}

void TlsFree(TlsSlot slot) { ::TlsFree(slot); }

void* TlsGet(TlsSlot slot) { return TlsGetValue(slot); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

}  // namespace os
}  // namespace trq

// ============================================================================
// Time: clocks and broken-down time
// ============================================================================

// (time stamps)


// ============================================================================
// Registry store and message box
// ============================================================================

// (registry, directories, error dialog)


// ============================================================================
// ANSI code page and sockets
// ============================================================================

// (log writing)


// ============================================================================
// File find and file mapping
// ============================================================================

// (log reading)


#if defined(TRQ_STATIC)
// Linked into a program rather than loaded as a DLL, the library hears of
// process and thread start and end through a TLS callback, which Windows
// calls for programs as it calls DllMain for libraries.
namespace {
void NTAPI TlsCallback(PVOID instance, DWORD reason, PVOID) {
  trq::os::OnLoaderNotification(static_cast<HINSTANCE>(instance), reason);
}
}  // namespace
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK trq_tls_callback = TlsCallback;
}
#else
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return trq::os::OnLoaderNotification(instance, reason);
}
#endif
