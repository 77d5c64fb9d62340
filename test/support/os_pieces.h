// Test pieces for the platform layer: swap one entry of any pieces table for
// the life of a scope, and a heap that counts and refuses on a countdown.
#ifndef TRQ_TEST_SUPPORT_OS_PIECES_H_
#define TRQ_TEST_SUPPORT_OS_PIECES_H_

#include <stddef.h>

#include <atomic>

#include "countdown.h"
#include "os/os.h"

namespace trq_test {

// Puts `replacement` into `table.*entry` and the saved entry back at the end
// of the scope:
//   ScopedPiece piece(trq::os::file_pieces(), &trq::os::FilePieces::open_read_file, &FailingOpen);
template <typename Table, typename Fn>
class ScopedPiece {
 public:
  ScopedPiece(Table& table, Fn Table::*entry, Fn replacement) : table_(table), entry_(entry), saved_(table.*entry) {
    table_.*entry_ = replacement;
  }
  ~ScopedPiece() { table_.*entry_ = saved_; }
  ScopedPiece(const ScopedPiece&) = delete;
  ScopedPiece& operator=(const ScopedPiece&) = delete;

 private:
  Table& table_;
  Fn Table::*entry_;
  Fn saved_;
};

template <typename T>
struct NotDeduced {
  using type = T;
};
// The entry alone names the piece's type, so a lambda or a function of a
// convertible type can be the replacement.
template <typename Table, typename Fn>
ScopedPiece(Table&, Fn Table::*, typename NotDeduced<Fn>::type) -> ScopedPiece<Table, Fn>;

// The names the tests use for swaps in one table each.
template <typename Fn>
struct ScopedSocketPiece : ScopedPiece<trq::os::SocketPieces, Fn> {
  ScopedSocketPiece(Fn trq::os::SocketPieces::*entry, Fn replacement)
      : ScopedPiece<trq::os::SocketPieces, Fn>(trq::os::socket_pieces(), entry, replacement) {}
};
template <typename Fn>
struct ScopedRegistryPiece : ScopedPiece<trq::os::RegistryPieces, Fn> {
  ScopedRegistryPiece(Fn trq::os::RegistryPieces::*entry, Fn replacement)
      : ScopedPiece<trq::os::RegistryPieces, Fn>(trq::os::registry_pieces(), entry, replacement) {}
};
template <typename Fn>
struct ScopedFilePiece : ScopedPiece<trq::os::FilePieces, Fn> {
  ScopedFilePiece(Fn trq::os::FilePieces::*entry, Fn replacement)
      : ScopedPiece<trq::os::FilePieces, Fn>(trq::os::file_pieces(), entry, replacement) {}
};

// A heap that counts what it hands out and can refuse from the Nth request on
// (countdown fault injection).
class CountingHeap {
 public:
  CountingHeap()
      : alloc_(trq::os::heap_pieces(), &trq::os::HeapPieces::heap_alloc_zeroed, &CountingHeap::Alloc),
        free_(trq::os::heap_pieces(), &trq::os::HeapPieces::heap_free, &CountingHeap::Free) {
    Requests().Reset();
    Live() = 0;
  }
  // Refuse request number n (1-based) and every later one; 0: never refuse.
  void FailFrom(int n) { Requests().FailFrom(n); }
  int requests() const { return Requests().calls(); }
  int live_blocks() const { return Live(); }

 private:
  static Countdown& Requests() {
    static Countdown requests;
    return requests;
  }
  static std::atomic<int>& Live() {
    static std::atomic<int> n{0};
    return n;
  }

  static void* Alloc(size_t size) {
    if (Requests().Fails()) return nullptr;
    void* block = trq::os::real_heap_pieces().heap_alloc_zeroed(size);
    if (block != nullptr) ++Live();
    return block;
  }
  static void Free(void* block) {
    if (block != nullptr) --Live();
    trq::os::real_heap_pieces().heap_free(block);
  }

  ScopedPiece<trq::os::HeapPieces, void* (*)(size_t)> alloc_;
  ScopedPiece<trq::os::HeapPieces, void (*)(void*)> free_;
};

}  // namespace trq_test

#endif  // TRQ_TEST_SUPPORT_OS_PIECES_H_
