// The process heap on Windows.
#include "os/win32/internal.h"

namespace trq {
namespace os {
namespace {

void* RealHeapAllocZeroed(size_t size) { return ::HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void RealHeapFree(void* block) {
  if (block != nullptr) ::HeapFree(GetProcessHeap(), 0, block);
}

// Null begins a new block, since HeapReAlloc needs an existing one. Bytes gained either way are
// not zeroed, unlike those of RealHeapAllocZeroed. When growing fails the result is null and the
// old block still belongs to the caller.
void* RealHeapResize(void* block, size_t size) {
  if (block == nullptr) return ::HeapAlloc(GetProcessHeap(), 0, size);
  return ::HeapReAlloc(GetProcessHeap(), 0, block, size);
}

constexpr HeapPieces kRealHeapPieces = {RealHeapAllocZeroed, RealHeapFree, RealHeapResize};
HeapPieces g_heap_pieces = kRealHeapPieces;

}  // namespace

HeapPieces& heap_pieces() { return g_heap_pieces; }
const HeapPieces& real_heap_pieces() { return kRealHeapPieces; }

}  // namespace os
}  // namespace trq
