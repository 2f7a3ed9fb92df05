#include "http/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWELL_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TARNWELL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNWELL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TARNWELL_TSAN 1
#endif
#ifdef TARNWELL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TARNWELL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace http {
namespace {

size_t pageBytes() { return size_t(::sysconf(_SC_PAGESIZE)); }

}  // namespace

Fiber::Fiber(size_t stackBytes, std::function<void()> work) : work_(std::move(work)), stackBytes_(stackBytes) {
  size_t guard = pageBytes();
  void* room = ::mmap(nullptr, guard + stackBytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<char*>(room);
  // A stack that overflows faults on the guard page instead of writing
  // over whatever lies below it.
  if (::mprotect(mapping_, guard, PROT_NONE) != 0) {
    ::munmap(mapping_, guard + stackBytes_);
    throw std::bad_alloc();
  }
  if (::getcontext(&own_) != 0) {
    ::munmap(mapping_, guard + stackBytes_);
    throw std::bad_alloc();
  }
  own_.uc_stack.ss_sp = mapping_ + guard;
  own_.uc_stack.ss_size = stackBytes_;
  own_.uc_link = nullptr;  // the work never returns from entry(): it switches out
  auto self = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&own_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, unsigned(self >> 32),
                unsigned(self & 0xffffffffu));
#ifdef TARNWELL_TSAN
  sanitizer_.tsanFiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef TARNWELL_TSAN
  if (sanitizer_.tsanFiber) __tsan_destroy_fiber(sanitizer_.tsanFiber);
#endif
  size_t guard = pageBytes();
#ifdef TARNWELL_ASAN
  // The frames that were on this stack leave their poison in the shadow
  // memory, which the next mapping at these addresses must not inherit.
  __asan_unpoison_memory_region(mapping_ + guard, stackBytes_);
#endif
  ::munmap(mapping_, guard + stackBytes_);
}

void Fiber::entry(unsigned high, unsigned low) {
  auto* self = reinterpret_cast<Fiber*>((uintptr_t(high) << 32) | uintptr_t(low));
  self->run();
}

void Fiber::run() {
  arrived();
  try {
    work_();
  } catch (...) {
    failure_ = std::current_exception();
  }
  work_ = nullptr;
  finished_ = true;
  switchOut(true);
  ::swapcontext(&own_, &caller_);  // never resumed again
}

bool Fiber::resume() {
  switchIn();
  ::swapcontext(&caller_, &own_);
#ifdef TARNWELL_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_.callerFakeStack, nullptr, nullptr);
#endif
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return finished_;
}

void Fiber::suspend() {
  switchOut(false);
  ::swapcontext(&own_, &caller_);
  arrived();
}

void Fiber::switchIn() {
#ifdef TARNWELL_TSAN
  sanitizer_.tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizer_.tsanFiber, 0);
#endif
#ifdef TARNWELL_ASAN
  __sanitizer_start_switch_fiber(&sanitizer_.callerFakeStack, mapping_ + pageBytes(), stackBytes_);
#endif
}

void Fiber::arrived() {
  // The resuming thread's stack, which the next switch out goes back to.
#ifdef TARNWELL_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_.fakeStack, &sanitizer_.callerStack, &sanitizer_.callerStackBytes);
#endif
}

void Fiber::switchOut(bool ending) {
#ifdef TARNWELL_ASAN
  // A fiber that ends passes no place for its fake stack: it is freed.
  __sanitizer_start_switch_fiber(ending ? nullptr : &sanitizer_.fakeStack, sanitizer_.callerStack, sanitizer_.callerStackBytes);
#else
  (void)ending;
  (void)sanitizer_;
#endif
#ifdef TARNWELL_TSAN
  __tsan_switch_to_fiber(sanitizer_.tsanCaller, 0);
#endif
}

}  // namespace http
