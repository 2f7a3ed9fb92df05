// Threads for connections: one per running task, finished threads kept
// for reuse, small stacks so thousands of idle connections stay cheap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/result.h"

namespace http {

// Stack of a handler thread, and of a handler's own stack (http/fiber.h).
// The pool may hold thousands of threads, so each gets a small stack;
// handlers keep large buffers on the heap and parse JSON iteratively, and
// 256 KiB leaves them ample room. Sanitizers multiply frame sizes, so their
// builds get 4 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHandlerStackBytes = 4 << 20;
#else
constexpr size_t kHandlerStackBytes = 256 << 10;
#endif

class WorkerPool {
 public:
  explicit WorkerPool(size_t stackBytes, size_t keepIdle = 64);
  // Runs the task on an idle thread, or on a new one when none is idle.
  // Fails (the errno as its code) only when no thread could be started.
  base::Status run(std::function<void()> task);

 private:
  static void* threadMain(void* self);
  void workLoop();

  size_t stackBytes_;
  size_t keepIdle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

}  // namespace http
