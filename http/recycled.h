// Storage for objects made and dropped once per request (a request head's
// parser): each thread keeps a few freed blocks of the type and hands them
// out again, so a busy event loop stops calling malloc and free for them,
// while an idle one holds no more than those few blocks.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace http {

// Derive T from Recycled<T> to allocate it this way. A block may be freed
// on another thread than the one that made it: it joins that thread's stock.
template <class T, size_t kKeptPerThread = 4>
class Recycled {
 public:
  static void* operator new(size_t size) {
    Stock& stock = stock_;
    if (size == sizeof(T) && stock.count > 0) return stock.blocks[--stock.count];
    return ::operator new(size);
  }
  static void operator delete(void* block, size_t size) noexcept {
    Stock& stock = stock_;
    if (size == sizeof(T) && stock.count < kKeptPerThread) {
      stock.blocks[stock.count++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  struct Stock {
    void* blocks[kKeptPerThread];
    size_t count = 0;
    Stock() = default;
    Stock(const Stock&) = delete;
    Stock& operator=(const Stock&) = delete;
    // A pool thread that retires returns what it kept.
    ~Stock() {
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };
  static thread_local Stock stock_;
};

template <class T, size_t kKeptPerThread>
thread_local typename Recycled<T, kKeptPerThread>::Stock Recycled<T, kKeptPerThread>::stock_;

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

}  // namespace http
