#include "http/head_budget.h"

#include <sys/socket.h>

namespace http {

void HeadBudget::hold(HeadHolding& holding, size_t bytes) {
  std::lock_guard lock(mutex_);
  if (holding.evicted.load(std::memory_order_relaxed)) return;
  if (holding.bytes > 0) {
    total_ -= holding.bytes;
    holdings_.erase(&holding);
  }
  holding.bytes = bytes;
  if (bytes == 0) return;
  holdings_.insert(&holding);
  total_ += bytes;
  while (total_ > limit_) evictLargest();
}

size_t HeadBudget::heldBytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void HeadBudget::evictLargest() {
  // Eviction is rare (a client that stops mid-head, many times over): a
  // scan costs nothing on the way of ordinary requests, unlike an ordered index.
  HeadHolding* largest = nullptr;
  for (HeadHolding* h : holdings_)
    if (!largest || h->bytes > largest->bytes) largest = h;
  holdings_.erase(largest);
  total_ -= largest->bytes;
  largest->bytes = 0;
  largest->evicted.store(true);
  // Under the lock: the connection leaves the budget before its socket is
  // closed, so this descriptor is still its own.
  if (largest->fd >= 0) ::shutdown(largest->fd, SHUT_RDWR);
}

}  // namespace http
