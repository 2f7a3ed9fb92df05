// A handler's own stack, which it can leave in the middle of its work and
// be resumed on later, from any thread: a handler whose request body stops
// arriving waits this way (Connection), holding no thread meanwhile.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace http {

class Fiber {
 public:
  // The stack is `stackBytes` of its own mapping, below it a guard page; it
  // holds memory only for the pages the work has touched.
  Fiber(size_t stackBytes, std::function<void()> work);
  // A fiber is destroyed only once its work is over (resume returned true).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the work until it suspends (false) or ends (true), on the caller's
  // thread. An exception the work lets out is thrown here.
  bool resume();
  // Called by the work, on the fiber: goes back to the resume() that ran
  // it, and returns when the next resume() runs it again, on its thread.
  void suspend();

 private:
  static void entry(unsigned high, unsigned low);
  void run();
  // What each switch tells the sanitizers (fiber.cpp), so that they know
  // which stack is in use.
  void switchIn();
  void arrived();
  void switchOut(bool ending);

  std::function<void()> work_;
  size_t stackBytes_;
  char* mapping_ = nullptr;  // the guard page, then the stack
  ucontext_t own_{};
  ucontext_t caller_{};
  bool finished_ = false;
  std::exception_ptr failure_;
  // What the sanitizers know of either side of a switch (unused without them).
  struct SanitizerState {
    void* fakeStack = nullptr;
    void* callerFakeStack = nullptr;
    const void* callerStack = nullptr;
    size_t callerStackBytes = 0;
    void* tsanFiber = nullptr;
    void* tsanCaller = nullptr;
  } sanitizer_;
};

}  // namespace http
