// Test pieces for the platform layer: swap one entry of one of the os
// tables of replaceable pieces (HeapPieces, ProcessPieces, DialogPieces, ...)
// for the life of a scope.
#ifndef TRQ_TEST_OS_PIECES_H_
#define TRQ_TEST_OS_PIECES_H_

#include <atomic>

#include "os/os.h"

namespace trq_test {

// The live table of each kind, found by the table's type.
inline trq::os::ThreadPieces& LiveTable(trq::os::ThreadPieces*) { return trq::os::thread_pieces(); }
inline trq::os::HeapPieces& LiveTable(trq::os::HeapPieces*) { return trq::os::heap_pieces(); }
inline trq::os::ProcessPieces& LiveTable(trq::os::ProcessPieces*) { return trq::os::process_pieces(); }
inline trq::os::TimePieces& LiveTable(trq::os::TimePieces*) { return trq::os::time_pieces(); }
inline trq::os::SocketPieces& LiveTable(trq::os::SocketPieces*) { return trq::os::socket_pieces(); }
inline trq::os::FilePieces& LiveTable(trq::os::FilePieces*) { return trq::os::file_pieces(); }
inline trq::os::RegistryPieces& LiveTable(trq::os::RegistryPieces*) { return trq::os::registry_pieces(); }
inline trq::os::DialogPieces& LiveTable(trq::os::DialogPieces*) { return trq::os::dialog_pieces(); }

// Puts `replacement` in the table entry that `entry` names, and the entry's
// earlier value back when the scope ends.
template <typename Fn>
class ScopedPiece {
 public:
  template <typename Table>
  ScopedPiece(Fn Table::*entry, Fn replacement)
      : slot_(&(LiveTable(static_cast<Table*>(nullptr)).*entry)), saved_(*slot_) {
    *slot_ = replacement;
  }
  ~ScopedPiece() { *slot_ = saved_; }
  ScopedPiece(const ScopedPiece&) = delete;
  ScopedPiece& operator=(const ScopedPiece&) = delete;

 private:
  Fn* slot_;
  Fn saved_;
};

// A heap that counts what it hands out and can refuse from the Nth request on
// (countdown fault injection).
class CountingHeap {
 public:
  CountingHeap()
      : alloc_(&trq::os::HeapPieces::heap_alloc_zeroed, &CountingHeap::Alloc),
        free_(&trq::os::HeapPieces::heap_free, &CountingHeap::Free) {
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
    void* block = trq::os::real_heap_pieces().heap_alloc_zeroed(size);
    if (block != nullptr) ++Live();
    return block;
  }
  static void Free(void* block) {
    if (block != nullptr) --Live();
    trq::os::real_heap_pieces().heap_free(block);
  }

  ScopedPiece<void* (*)(size_t)> alloc_;
  ScopedPiece<void (*)(void*)> free_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_OS_PIECES_H_
