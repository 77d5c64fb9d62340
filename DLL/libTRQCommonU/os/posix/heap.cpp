// The process heap off Windows: the C heap.
#include <stdlib.h>

#include "os/os.h"

namespace trq {
namespace os {
namespace {

// A request for 0 bytes still gets a block of its own, as HeapAlloc gives.
void* RealHeapAllocZeroed(size_t size) { return calloc(1, size == 0 ? 1 : size); }
void RealHeapFree(void* block) { free(block); }
void* RealHeapResize(void* block, size_t size) { return realloc(block, size == 0 ? 1 : size); }

constexpr HeapPieces kRealHeapPieces = {RealHeapAllocZeroed, RealHeapFree, RealHeapResize};
HeapPieces g_heap_pieces = kRealHeapPieces;

}  // namespace

HeapPieces& heap_pieces() { return g_heap_pieces; }
const HeapPieces& real_heap_pieces() { return kRealHeapPieces; }

}  // namespace os
}  // namespace trq
