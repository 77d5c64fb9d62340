// Test pieces for the platform layer: swap one entry of the os::Pieces table
// for the life of a scope.
#ifndef TRQ_TEST_OS_PIECES_H_
#define TRQ_TEST_OS_PIECES_H_

#include <atomic>

#include "os/os.h"

namespace trq_test {

template <typename Fn>
class ScopedPiece {
 public:
  ScopedPiece(Fn trq::os::Pieces::*entry, Fn replacement)
      : entry_(entry), saved_(trq::os::pieces().*entry) {
    trq::os::pieces().*entry_ = replacement;
  }
  ~ScopedPiece() { trq::os::pieces().*entry_ = saved_; }
  ScopedPiece(const ScopedPiece&) = delete;
  ScopedPiece& operator=(const ScopedPiece&) = delete;

 private:
  Fn trq::os::Pieces::*entry_;
  Fn saved_;
};

// A heap that counts what it hands out and can refuse from the Nth request on
// (countdown fault injection).
class CountingHeap {
 public:
  CountingHeap()
      : alloc_(&trq::os::Pieces::heap_alloc_zeroed, &CountingHeap::Alloc),
        free_(&trq::os::Pieces::heap_free, &CountingHeap::Free) {
    Requests() = 0;
    Live() = 0;
    FailFromRequest() = 0;
  }
  // Refuse request number n (1-based) and every later one; 0: never refuse.
  void FailFrom(int n) { FailFromRequest() = n; }
  int requests() const { return Requests(); }
  int live_blocks() const { return Live(); }

 private:
  static std::atomic<int>& Requests() { static std::atomic<int> n{0}; return n; }
  static std::atomic<int>& Live() { static std::atomic<int> n{0}; return n; }
  static std::atomic<int>& FailFromRequest() { static std::atomic<int> n{0}; return n; }

  static void* Alloc(size_t size) {
    int request = ++Requests();
    if (FailFromRequest() != 0 && request >= FailFromRequest()) return nullptr;
    void* block = trq::os::real_pieces().heap_alloc_zeroed(size);
    if (block != nullptr) ++Live();
    return block;
  }
  static void Free(void* block) {
    if (block != nullptr) --Live();
    trq::os::real_pieces().heap_free(block);
  }

  ScopedPiece<void* (*)(size_t)> alloc_;
  ScopedPiece<void (*)(void*)> free_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_OS_PIECES_H_
