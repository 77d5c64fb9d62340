// Thread-local slot and the library's entry on Windows: a TLS index, and
// DllMain (or, linked into a program, a TLS callback) for process and thread
// attach and detach. The entry lives here, beside the slot, because every
// unit that records failures reaches the slot: so the entry is linked into
// every program that uses the library's static form.
#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

bool RealTlsSet(TlsSlot slot, void* value) { return TlsSetValue(slot, value) != FALSE; }

constexpr ThreadPieces kRealThreadPieces = {RealTlsSet};
ThreadPieces g_thread_pieces = kRealThreadPieces;

// The library's answer to the loader's notifications.
BOOL OnLoaderNotification(DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (!OnProcessAttach()) {
        OnProcessDetach();
        return FALSE;
      }
      break;
    case DLL_THREAD_DETACH: OnThreadDetach(); break;
    case DLL_PROCESS_DETACH: OnProcessDetach(); break;
    default: break;
  }
  return TRUE;
}

}  // namespace

ThreadPieces& thread_pieces() { return g_thread_pieces; }
const ThreadPieces& real_thread_pieces() { return kRealThreadPieces; }

TlsSlot TlsAlloc() {
  DWORD slot = ::TlsAlloc();
  return slot == TLS_OUT_OF_INDEXES ? kInvalidTlsSlot : static_cast<TlsSlot>(slot);
}

void TlsFree(TlsSlot slot) { ::TlsFree(slot); }

void* TlsGet(TlsSlot slot) { return TlsGetValue(slot); }

}  // namespace os
}  // namespace trq

#if defined(TRQ_STATIC)
// Linked into a program rather than loaded as a DLL, the library hears of
// process and thread start and end through a TLS callback, which Windows
// calls for programs as it calls DllMain for libraries.
namespace {
void NTAPI TlsCallback(PVOID, DWORD reason, PVOID) { trq::os::OnLoaderNotification(reason); }
}  // namespace
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK trq_tls_callback = TlsCallback;
}
#else
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return trq::os::OnLoaderNotification(reason); }
#endif
