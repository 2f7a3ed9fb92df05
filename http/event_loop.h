// An event loop: one thread waiting on epoll for the connections it owns.
// It reads request heads as bytes arrive, answers those whose handlers
// never block, and hands the others to the worker pool, which answers them
// and gives the connection back. An idle connection costs its socket and a
// few hundred bytes, no thread and no buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http/connection.h"
#include "http/worker_pool.h"

namespace http {

class EventLoop {
 public:
  explicit EventLoop(WorkerPool& pool);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; false when it could not be started.
  bool start();
  // Takes over a connection (from any thread): newly accepted ones, and
  // those coming back from the pool after an answer.
  void adopt(std::unique_ptr<Connection> connection, bool fresh);
  // Connections adopted and not yet closed, wherever they are served.
  size_t connectionCount() const { return open_.load(); }

 private:
  struct Arrival {
    Connection* connection;
    bool fresh;
  };

  void run();
  void takeArrivals();
  // Goes on with a connection whose input is ready, or that came back.
  void advance(Connection* connection, bool receive);
  void watch(Connection* connection, bool fresh, bool forOutput);
  void serveOnPool(Connection* connection);
  void close(Connection* connection);

  WorkerPool& pool_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: arrivals are waiting
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::atomic<size_t> open_{0};
};

}  // namespace http
