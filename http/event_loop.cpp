#include "http/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace http {
namespace {

constexpr int kEventsPerWait = 256;

}  // namespace

EventLoop::EventLoop(WorkerPool& pool) : pool_(pool) {}

bool EventLoop::start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void EventLoop::adopt(std::unique_ptr<Connection> connection, bool fresh) {
  if (fresh) ++open_;
  {
    std::lock_guard lock(mutex_);
    arrivals_.push_back({connection.release(), fresh});
    if (arrivals_.size() > 1) return;  // the loop has been woken already
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, kEventsPerWait, -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; ++i) {
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      if (connection) advance(connection, true);
      else takeArrivals();
    }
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
    if (a.fresh) watch(a.connection, true, false);
    else advance(a.connection, false);
  }
}

void EventLoop::advance(Connection* connection, bool receive) {
  switch (connection->readAvailable(receive)) {
    case Connection::Next::WaitForInput:
      watch(connection, false, false);
      return;
    case Connection::Next::WaitForOutput:
      watch(connection, false, true);
      return;
    case Connection::Next::Serve:
      serveOnPool(connection);
      return;
    case Connection::Next::Closed:
      close(connection);
      return;
  }
}

void EventLoop::watch(Connection* connection, bool fresh, bool forOutput) {
  epoll_event ev{};
  // One event at a time: after it, the connection is ours until re-armed.
  ev.events = (forOutput ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.ptr = connection;
  if (::epoll_ctl(epoll_, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection->pollFd(), &ev) != 0) close(connection);
}

void EventLoop::close(Connection* connection) {
  delete connection;
  --open_;
}

void EventLoop::serveOnPool(Connection* connection) {
  bool started = pool_.run([this, connection] {
    if (connection->serve() == Connection::Next::Closed) close(connection);
    else adopt(std::unique_ptr<Connection>(connection), false);
  });
  if (!started) close(connection);
}

}  // namespace http
