/*
 * Runs tasks on detached threads that share one queue under a mutex. Queueing a task either wakes
 * a waiting thread or starts a new one, and a thread goes on taking tasks from the front until it
 * has waited in vain. Threads hold a bare pointer to the pool and are never joined, so the pool
 * must outlive them.
 */
#include "http/worker_pool.h"

#include <pthread.h>

#include <chrono>

namespace http {

WorkerPool::WorkerPool(size_t stackBytes, size_t keepIdle)
    : stackBytes_(stackBytes), keepIdle_(keepIdle) {}

base::Status WorkerPool::run(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A thread already notified still counts as idle until it wakes, hence the comparison with the
    // whole queue: with one idle thread and two tasks queued, a new thread is started.
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return {};
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Leave the task queued only if some thread will pick it up.
    std::lock_guard lock(mutex_);
    if (idle_ == 0) {
      tasks_.pop_back();
      return base::fail("pthread_create", rc);
    }
  }
  return {};
}

void* WorkerPool::threadMain(void* self) {
  static_cast<WorkerPool*>(self)->workLoop();
  return nullptr;
}

void WorkerPool::workLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty(); });
      --idle_;
      // Threads beyond the idle reserve end after a quiet spell.
      if (!woke && idle_ >= keepIdle_) return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured while the mutex is free, and before this thread may wait for
    // its next task.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace http
