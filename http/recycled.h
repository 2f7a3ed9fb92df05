// Storage for objects made and dropped once per request (a request head's
// parser): each thread keeps a few freed blocks of the type and hands them
// out again, so a busy event loop stops calling malloc and free for them,
// while an idle one holds no more than those few blocks.
#pragma once

#include <cstddef>
#include <new>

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
