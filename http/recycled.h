// Things made and dropped once per request (a request's fields, a head's
// parser, a connection's buffer): each thread puts a few aside and hands
// them out again, so a busy event loop stops calling malloc and free for
// them, while an idle one holds no more than those few.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace http {

// Up to kKept values of T put aside for reuse (strings or sets of fields
// that keep their room, objects kept whole); beyond that they are dropped.
template <class T, size_t kKept>
class KeptValues {
 public:
  // A value put aside, or a new empty T when there is none.
  T take() { return count_ > 0 ? std::move(kept_[--count_]) : T(); }
  // Puts `value` aside when there is room; otherwise it stays the caller's.
  void give(T&& value) {
    if (count_ < kKept) kept_[count_++] = std::move(value);
  }

 private:
  T kept_[kKept];
  size_t count_ = 0;
};

// The calling thread's own T, made at first use; nullptr once the thread
// has destroyed it on its way out, when other thread-local objects may still
// give things back to it from their destructors.
template <class T>
T* threadStock() {
  thread_local bool gone = false;
  if (gone) return nullptr;
  struct Owned : T {
    ~Owned() { gone = true; }
  };
  thread_local Owned stock;
  return &stock;
}

// Raw blocks of sizeof(T) kept per thread, for a class whose operator new
// and delete call take and give. A block may be freed on another thread than
// the one that made it: it joins that thread's stock.
template <class T, size_t kKept = 4>
class KeptBlocks {
 public:
  static void* take(size_t size) {
    if (size == sizeof(T))
      if (Stock* stock = threadStock<Stock>())
        if (Block block = stock->take()) return block.release();
    return ::operator new(size);
  }
  static void give(void* block, size_t size) noexcept {
    Block owned(block);
    if (size != sizeof(T)) return;
    if (Stock* stock = threadStock<Stock>()) stock->give(std::move(owned));
  }

 private:
  struct FreeBlock {
    void operator()(void* block) const noexcept { ::operator delete(block); }
  };
  using Block = std::unique_ptr<void, FreeBlock>;
  // A type of its own per T, so blocks of different sizes never mix.
  struct Stock : KeptValues<Block, kKept> {};
};

}  // namespace http
