// An event loop: one thread waiting on epoll for the connections it owns.
// It reads request heads as bytes arrive, answers those whose handlers
// never block, and hands the others to the worker pool, which answers them
// and gives the connection back. An idle connection costs its socket and a
// few hundred bytes, no thread and no buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "http/connection.h"
#include "http/worker_pool.h"

namespace http {

class EventLoop {
 public:
  explicit EventLoop(WorkerPool& pool);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread, or fails (errno as the code) when it can't.
  base::Status start();
  // Takes over a connection (from any thread): newly accepted ones, and
  // those coming back from the pool after an answer.
  void adopt(std::unique_ptr<Connection> connection, bool fresh);
  // Connections adopted and not yet closed, wherever they are served.
  size_t connectionCount() const { return open_.load(); }
  // A producer's turn has ended (from any thread): every loop goes on with
  // the connections that wait for one, until a turn is refused again.
  static void wakeThoseWaitingForRoom();

 private:
  // What the loop keeps of a connection; epoll's events point here.
  struct Slot {
    std::unique_ptr<Connection> connection;
    bool onPool = false;  // a pool thread has it: its events are not ours
  };
  struct Arrival {
    Slot* slot;
    bool fresh;   // newly accepted, not yet watched
    bool closed;  // came back from the pool closed
    // Else a stream with news: its connection, if still open, goes on.
    std::shared_ptr<StreamSource> woken = nullptr;
  };

  void run();
  void queue(Arrival arrival);
  void takeArrivals();
  // Goes on with a connection whose socket is ready, or that came back.
  void advance(Slot* slot, bool receive);
  void watch(Slot* slot);
  void serveOnPool(Slot* slot);
  // Lets the stream the connection's answer became wake this loop.
  void attachStream(Slot* slot);
  void close(Slot* slot);
  // Closes the connections that are overdue (Connection::overdue), and
  // goes on with those waiting for room for their answer's next piece,
  // about once a second.
  void lookAtWaitingConnections();
  // Goes on with connections waiting for room, until one still finds none.
  void retryThoseWaitingForRoom();
  void wake();

  WorkerPool& pool_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: arrivals are waiting
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::atomic<size_t> open_{0};
  std::unordered_set<Slot*> watched_;  // this thread's own: every slot it watches
  std::unordered_set<Slot*> waitingForRoom_;  // of those, the ones whose answers wait for room
  std::atomic<bool> roomFreed_{false};  // a producer's turn ended since the loop last looked
  int64_t lastLookMillis_ = 0;
};

}  // namespace http
