#include "http/event_loop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "http/socket_stream.h"

namespace http {
namespace {

constexpr int kEventsPerWait = 256;

// After a batch with work the loop keeps polling for a short while before
// it sleeps: a kept-alive client's next request often follows within tens
// of microseconds, and a thread put to sleep pays for its wake-up and then
// starts on caches its core has lost meanwhile (details at 1 connection:
// about 20% more answers a second). A loop with nothing to do sleeps once
// the window has passed; under load every wait finds events at once, so
// this costs CPU only while a loop is lightly used.
constexpr auto kPollBeforeSleep = std::chrono::microseconds(50);
// How often the loop looks for connections past their deadlines: the
// deadlines are seconds (a lingering close) or minutes long, so a look a
// second is close enough and costs nothing between.
constexpr int kLookEveryMillis = 1000;

// The next batch of events on `epoll`; with pollFirst it polls for a short
// while before sleeping in the wait.
int waitForEvents(int epoll, epoll_event* events, bool pollFirst, int timeoutMillis) {
  if (pollFirst) {
    auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
    do {
      int n = ::epoll_wait(epoll, events, kEventsPerWait, 0);
      if (n != 0) return n;
    } while (std::chrono::steady_clock::now() < until);
  }
  return ::epoll_wait(epoll, events, kEventsPerWait, timeoutMillis);
}

// After a burst of connections has closed, freed memory goes back to the
// system: the heaps of the threads that served them keep freed room
// resident otherwise (the C library gives back only a heap's top). Once at
// least this many have closed, at most once a second.
constexpr size_t kClosedBeforeTrim = 64;
std::atomic<size_t> closedSinceTrim{0};
std::atomic<int64_t> lastTrimMillis{0};

bool trimOwed() { return closedSinceTrim.load(std::memory_order_relaxed) >= kClosedBeforeTrim; }

void giveMemoryBack(int64_t nowMillis) {
  int64_t last = lastTrimMillis.load();
  if (!trimOwed() || nowMillis - last < kLookEveryMillis) return;
  if (!lastTrimMillis.compare_exchange_strong(last, nowMillis)) return;  // another loop does it
  closedSinceTrim = 0;
  ::malloc_trim(0);
}

// Every loop started, to be told when a producer's turn ends.
std::mutex allLoopsMutex;
std::vector<EventLoop*> allLoops;

}  // namespace

EventLoop::EventLoop(WorkerPool& pool) : pool_(pool) {}

base::Status EventLoop::start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return base::fail("epoll_create1", errno);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return base::fail("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return base::fail("epoll_ctl", errno);
  {
    std::lock_guard lock(allLoopsMutex);
    allLoops.push_back(this);
  }
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    return base::fail("start thread", e.code().value());
  }
  return {};
}

void EventLoop::adopt(std::unique_ptr<Connection> connection, bool fresh) {
  ++open_;
  queue({new Slot{std::move(connection)}, fresh, false});
}

void EventLoop::queue(Arrival arrival) {
  {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(std::move(arrival));
    if (arrivals_.size() > 1) return;  // the loop has been woken already
  }
  wake();
}

void EventLoop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
}

void EventLoop::wakeThoseWaitingForRoom() {
  std::lock_guard lock(allLoopsMutex);
  for (EventLoop* loop : allLoops)
    if (!loop->roomFreed_.exchange(true)) loop->wake();
}

void EventLoop::retryThoseWaitingForRoom() {
  if (!roomFreed_.exchange(false)) return;
  std::vector<Slot*> waiting(waitingForRoom_.begin(), waitingForRoom_.end());
  for (Slot* slot : waiting) {
    // Closed meanwhile by an earlier one's advance? Only its own slot goes.
    if (!waitingForRoom_.count(slot)) continue;
    advance(slot, false);
    if (waitingForRoom_.count(slot)) return;  // no turn now: the next ending wakes the loop again
  }
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  bool hadWork = false;
  for (;;) {
    int n = waitForEvents(epoll_, events, hadWork, watched_.empty() && !trimOwed() ? -1 : kLookEveryMillis);
    hadWork = n > 0;
    if (n < 0) continue;  // EINTR
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* slot = static_cast<Slot*>(events[i].data.ptr);
      if (!slot) woken = true;
      else if (!slot->onPool) advance(slot, true);
    }
    // Only now: a connection closed on the pool may still have had an
    // event in this batch.
    if (woken) takeArrivals();
    retryThoseWaitingForRoom();
    // Last: a connection closed here may have had an event in this batch.
    if (!watched_.empty() || trimOwed()) lookAtWaitingConnections();
  }
}

void EventLoop::takeArrivals() {
  uint64_t count;
  [[maybe_unused]] ssize_t ignored = ::read(wake_, &count, sizeof count);
  std::vector<Arrival> arrived;
  {
    std::lock_guard lock(mutex_);
    arrived.swap(arrivals_);
  }
  for (const Arrival& a : arrived) {
    if (a.woken) {
      // Null once the connection has closed.
      if (auto* slot = static_cast<Slot*>(a.woken->loopSlot)) advance(slot, false);
    } else if (a.closed) {
      close(a.slot);
    } else if (a.fresh) {
      watch(a.slot);
    } else {
      a.slot->onPool = false;
      // Its readiness events went by while it was away: look for input.
      advance(a.slot, true);
    }
  }
}

void EventLoop::advance(Slot* slot, bool receive) {
  Connection::Next next = slot->connection->readAvailable(receive);
  if (next == Connection::Next::WaitForOutput && slot->connection->waitsForRoom()) waitingForRoom_.insert(slot);
  else if (!waitingForRoom_.empty()) waitingForRoom_.erase(slot);
  switch (next) {
    case Connection::Next::WaitForInput:
    case Connection::Next::WaitForOutput:
      return;  // the next readiness event brings it back
    case Connection::Next::Serve:
      serveOnPool(slot);
      return;
    case Connection::Next::Closed:
      close(slot);
      return;
    case Connection::Next::Stream:
      attachStream(slot);
      advance(slot, receive);
      return;
  }
}

void EventLoop::attachStream(Slot* slot) {
  slot->connection->attachStream(
      [this](std::shared_ptr<StreamSource> source) { queue({nullptr, false, false, std::move(source)}); }, slot);
}

void EventLoop::lookAtWaitingConnections() {
  int64_t now = SocketStream::nowMillis();
  if (now - lastLookMillis_ < kLookEveryMillis) return;
  lastLookMillis_ = now;
  giveMemoryBack(now);
  std::vector<Slot*> due;
  for (Slot* slot : watched_) {
    if (!slot->onPool && slot->connection->overdue(now)) due.push_back(slot);
  }
  for (Slot* slot : due) {
    // A handler parked for its body ends on the pool, as a read past the
    // deadline ends: its answer, its files and its stack go as usual.
    if (slot->connection->endParkedWait()) serveOnPool(slot);
    else close(slot);
  }
  // Room in the budget of pieces comes back as they are sent, with no
  // turn ending to tell of it.
  if (!waitingForRoom_.empty()) {
    roomFreed_ = true;
    retryThoseWaitingForRoom();
  }
}

void EventLoop::watch(Slot* slot) {
  epoll_event ev{};
  // Edge-triggered, for the connection's whole life: an event for each new
  // arrival of input or room, and no call to re-arm after each answer.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = slot;
  watched_.insert(slot);
  slot->connection->parkHandlersOnLoop();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot->connection->pollFd(), &ev) != 0) close(slot);
}

void EventLoop::close(Slot* slot) {
  watched_.erase(slot);
  waitingForRoom_.erase(slot);
  delete slot;
  closedSinceTrim.fetch_add(1, std::memory_order_relaxed);
  --open_;
}

void EventLoop::serveOnPool(Slot* slot) {
  slot->onPool = true;
  Connection* connection = slot->connection.get();
  base::Status started = pool_.run([this, slot, connection] {
    bool closed = connection->serve() == Connection::Next::Closed;
    queue({slot, false, closed});
  });
  if (!started) close(slot);
}

}  // namespace http
