#include "http/event_stream.h"

namespace http {

void StreamSource::wake() {
  // A wake-up the loop has yet to act on covers this one too.
  if (wakePending_.exchange(true)) return;
  std::lock_guard lock(wakerMutex_);
  if (waker_) waker_(shared_from_this());
}

void StreamSource::setWaker(Waker waker) {
  std::lock_guard lock(wakerMutex_);
  waker_ = std::move(waker);
}

}  // namespace http
