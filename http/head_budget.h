// The memory of request heads still arriving, shared by every connection of
// the process. A head may take up to the header limit (1 MiB) while it
// arrives, so a few hundred clients that send most of one and stop could
// hold a gigabyte between them; under one budget, the connections holding
// the most are closed first once the heads together pass it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace http {

// What one connection holds of the budget. The budget may close it from any
// thread: `evicted` is then set and the socket shut down, which wakes the
// connection's loop to close it.
struct HeadHolding {
  int fd = -1;      // the socket, shut down on eviction; -1 when there is none
  size_t bytes = 0;  // counted in the budget while listed
  std::atomic<bool> evicted{false};
};

class HeadBudget {
 public:
  explicit HeadBudget(size_t limitBytes) : limit_(limitBytes) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // Records that `holding` now holds `bytes` for an unfinished head (0 when
  // its head is complete or it has none). Past the limit, the holdings of
  // most (this one too, if it is among them) are evicted until the rest fit.
  void hold(HeadHolding& holding, size_t bytes);
  // Leaves the budget; after this the budget no longer touches the socket.
  void release(HeadHolding& holding) { hold(holding, 0); }
  size_t heldBytes() const;

 private:
  void evictLargest();

  const size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_set<HeadHolding*> holdings_;
  size_t total_ = 0;
};

}  // namespace http
