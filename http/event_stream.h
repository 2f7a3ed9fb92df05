// An answer that stays open after its handler has returned and is fed from
// other threads: a stream of events to a listener. The connection's event
// loop holds it at the cost of an idle connection; it pulls the next bytes
// from the source whenever the socket has room, and the source wakes the
// loop (from any thread) when it has something new. What waits to be sent
// is the source's business, so it can bound it: the loop keeps no more
// than one pull's worth.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace http {

class StreamSource : public std::enable_shared_from_this<StreamSource> {
 public:
  virtual ~StreamSource() = default;

  enum class Pull {
    More,     // there may be more at once: pull again
    Waiting,  // nothing now: wake() follows when there is
    End,      // the answer is over: close the connection
  };
  // On the connection's event loop: appends the next bytes to `out`, about
  // `room` of them at most.
  virtual Pull pull(std::string& out, size_t room) = 0;
  // On the loop, while the socket has no room for what was pulled: false
  // when the reader has fallen too far behind to be waited for. A source
  // that says true wakes the loop when it has more (so it asks again).
  virtual bool keepsUp() { return true; }

  // From any thread: there is something new to pull. Calls made before the
  // loop has pulled again cost an atomic flag and nothing more.
  void wake();

  // Wake-ups go to `waker` from now on; an empty one ends them (the
  // connection is gone). Called by the loop that holds the connection.
  using Waker = std::function<void(std::shared_ptr<StreamSource>)>;
  void setWaker(Waker waker);
  // On the loop, just before it pulls: later wake() calls reach it again.
  void clearWakePending() { wakePending_.store(false); }

  // The loop's own note of the connection this source feeds; only the
  // loop's thread reads or writes it.
  void* loopSlot = nullptr;

 private:
  std::atomic<bool> wakePending_{false};
  std::mutex wakerMutex_;
  Waker waker_;
};

}  // namespace http
