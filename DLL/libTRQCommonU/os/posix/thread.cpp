// Thread-local slot and the library's entry off Windows: a pthread key whose
// destructor runs the thread-end step, and the library's constructor and
// destructor for load and unload. The entry lives here, beside the slot,
// because every unit that records failures reaches the slot: so the entry is
// linked into every program that uses the library's static form.
#include <pthread.h>

#include "os/os.h"

namespace trq {
namespace os {
namespace {

// The key whose destructor runs the thread-end step of the library. pthread
// clears a thread's value before calling the destructor, so the destructor
// puts it back for OnThreadDetach to find, and clears it if that did not.
pthread_key_t g_detach_key;

void ThreadEnds(void* value) {
  pthread_setspecific(g_detach_key, value);
  OnThreadDetach();
  if (pthread_getspecific(g_detach_key) != nullptr) pthread_setspecific(g_detach_key, nullptr);
}

bool RealTlsSet(TlsSlot slot, void* value) { return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0; }

constexpr ThreadPieces kRealThreadPieces = {RealTlsSet};
ThreadPieces g_thread_pieces = kRealThreadPieces;

__attribute__((constructor)) void LibraryLoaded() {
  // There is no way to fail a load here; without a slot the library still
  // works and records no failures.
  OnProcessAttach();
}

__attribute__((destructor)) void LibraryUnloaded() { OnProcessDetach(); }

}  // namespace

ThreadPieces& thread_pieces() { return g_thread_pieces; }
const ThreadPieces& real_thread_pieces() { return kRealThreadPieces; }

TlsSlot TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, ThreadEnds) != 0) return kInvalidTlsSlot;
  g_detach_key = key;
  return static_cast<TlsSlot>(key);
}

void TlsFree(TlsSlot slot) { pthread_key_delete(static_cast<pthread_key_t>(slot)); }

void* TlsGet(TlsSlot slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot)); }

}  // namespace os
}  // namespace trq
