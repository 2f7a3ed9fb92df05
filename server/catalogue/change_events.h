// The catalogue's changes as a stream of events for live listeners: each
// successful change publishes one event, kept in a ring of the latest ones
// so that a listener that reconnects picks up where it left off. Event
// texts are kept as they go out on the wire:
//
//   id: 1798847400123456-42
//   event: renamed
//   data: {"id":7,"name":"wind-2","from":"wind-1"}
//
// An id is the epoch of this server's start (microseconds since 1970)
// and the event's number since then, so an id from before a restart is
// told apart from any of ours. Listeners pull from the ring at their own
// pace; the ring's events are never copied per listener, and one that
// falls too far behind is dropped instead of buffered for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace server::catalogue {

enum class Change { Created, Timed, Renamed, Deleted, Stored, Records };

// The event's name on the wire: "created", "timed", ...
std::string_view changeName(Change kind);

// What changed, beside the run's id and name: members of the event's data
// in the order given.
using ChangeDetail = std::vector<std::pair<std::string, json::Scalar>>;

// Who waits for the next event or keep-alive; woken once per wait, on the
// publishing thread, and must not block.
class ChangeWaiter {
 public:
  virtual ~ChangeWaiter() = default;
  virtual void wake() = 0;

 private:
  friend class ChangeEvents;
  std::atomic<bool> waiting_{false};  // listed for the next wake-up already
};

class ChangeEvents {
 public:
  struct Limits {
    size_t keptEvents = 10000;            // the ring a listener can resume from
    size_t maxBehindBytes = size_t(1) << 20;  // a listener further behind is dropped
  };
  explicit ChangeEvents(Limits limits, uint64_t epoch);
  // The defaults, with the epoch taken from the clock now.
  ChangeEvents();

  // Records one change; from any thread, after the change has succeeded.
  void publish(Change kind, int64_t id, std::string_view name, const ChangeDetail& detail = {});
  // Sends every waiting listener a comment line, so that idle connections
  // don't look dead to proxies on the way.
  void keepAlive();
  // From now on, for the life of the process, listeners are woken by a
  // thread of its own rather than by the publishing one, and get a
  // keep-alive every `keepAliveSeconds`. Events that come faster than the
  // listeners can be woken are then told in one wake-up: thousands of
  // listeners cost a burst of changes one pass over them per batch, not
  // one per event, and a change's answer never waits for the pass.
  void startWaking(int keepAliveSeconds);

  // A listener's place: the number of the next event it is to get.
  struct Cursor {
    uint64_t next = 1;
    uint64_t keepAlivesSeen = 0;
  };
  // Where a listener starts, and the text it gets first. Without a last
  // event id: at the next event, after an "id:" line alone that gives the
  // client the current id to resume from (it dispatches no event). With an
  // id of ours the ring still holds: just after it. With any other id
  // (older than the ring, from another start, not ours at all): at the next
  // event, after one "reset" event telling the client to fetch afresh.
  Cursor start(std::optional<std::string_view> lastEventId, std::string& opening);

  enum class Read { More, CaughtUp, TooFarBehind };
  // Appends the listener's next events to `out`, whole ones, about `room`
  // bytes (at least one event when any is due). CaughtUp when nothing more
  // is due: `waiter` is then woken once on the next event or keep-alive.
  // TooFarBehind when more than the limit's bytes are due, or what is due
  // has left the ring: the listener is to be dropped.
  Read read(Cursor& cursor, std::string& out, size_t room, const std::shared_ptr<ChangeWaiter>& waiter);

  // For a listener that can't take more now: false when it is too far
  // behind (as read() tells), else `waiter` is woken once on the next event.
  bool watch(const Cursor& cursor, const std::shared_ptr<ChangeWaiter>& waiter);

  // The id of the latest event ("EPOCH-0" before the first).
  std::string lastId() const;
  uint64_t epoch() const { return epoch_; }

 private:
  struct Kept {
    std::string text;
    uint64_t endOffset = 0;  // bytes of all events up to and including this one
  };
  std::string idText(uint64_t number) const;
  const Kept& kept(uint64_t number) const { return ring_[(number - 1) % ring_.size()]; }
  uint64_t oldestKept() const;
  // Bytes of all events before event `number` (which the ring holds, or is next).
  uint64_t offsetBefore(uint64_t number) const;
  // Wakes the waiters now, or has the waking thread do it.
  void wakeWaiters();
  void wakeWaitersNow();
  void wakingLoop(int keepAliveSeconds);
  bool tooFarBehind(const Cursor& cursor) const;
  // Under the ring's lock (shared is enough).
  void listWaiter(const std::shared_ptr<ChangeWaiter>& waiter);

  Limits limits_;
  uint64_t epoch_;
  mutable std::shared_mutex ringMutex_;
  std::vector<Kept> ring_;
  uint64_t latest_ = 0;      // the number of the latest event
  uint64_t totalBytes_ = 0;  // of all events so far
  std::atomic<uint64_t> keepAlives_{0};
  std::mutex waitersMutex_;
  std::vector<std::shared_ptr<ChangeWaiter>> waiters_;
  bool wakingThread_ = false;  // startWaking() was called
  bool wakeDue_ = false;
  std::condition_variable wakeDueChanged_;
};

}  // namespace server::catalogue
