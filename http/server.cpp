#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/event_loop.h"
#include "http/head_budget.h"
#include "http/transport.h"
#include "http/worker_pool.h"
#include "sys/error_text.h"
#include "sys/log.h"
#include "sys/unique_fd.h"

namespace http {
namespace {

// ---- Limits and timings of the listener, and why ----------------------------

// TCP keep-alive idle time and probe interval: a peer that vanished without
// closing is noticed within a few minutes rather than the system's two
// hours, so its descriptor and slot don't linger; the probes cost nothing
// on a live connection.
constexpr int kKeepAliveSeconds = 15;
// The listen backlog when the system's own maximum can't be read: what that
// maximum was by default on Linux before 5.4, safe on any kernel.
constexpr int kFallbackBacklog = 128;
// An accept that fails for want of descriptors or memory is retried after a
// pause that doubles from the first value to the last: short enough that
// service resumes soon after the shortage ends, long enough that the
// listener doesn't spin and flood the log while it lasts.
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

// Blocks from this size on come from the system and go back to it when
// freed. glibc would raise its threshold each time such a block is freed,
// and then keep a burst's megabytes (a list of large configurations
// encoded on many threads at once) resident in its heaps long after.
constexpr int kSystemBlockBytes = 256 * 1024;

int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (in >> value && value > 0) return value;
  return kFallbackBacklog;
}

struct Listener {
  sys::UniqueFd fd;
  std::string name;  // "[::]:5173" or "0.0.0.0:5173", for accept errors
};

// The failure of a step on the listening socket, from errno: taken before
// the socket's owner closes it on the way out.
base::Failure stepFailure(const std::string& prefix, const char* step) {
  int err = errno;
  return base::fail(prefix + step + sys::errnoText(err), err);
}

// A dual-stack IPv6 socket where the host has IPv6, else plain IPv4.
base::Result<Listener> openListener(const ServerConfig& config) {
  Listener l;
  std::string prefix = "listen tcp " + config.address + ":" + std::to_string(config.port) + ": ";
  sys::UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0, on = 1;
  if (sock.valid() && ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) sock.reset();
  bool v6 = sock.valid();
  if (!v6) sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return stepFailure(prefix, "socket: ");
  int fd = sock.get();
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(config.port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    l.name = "[::]:" + std::to_string(config.port);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(config.port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    l.name = "0.0.0.0:" + std::to_string(config.port);
  }
  if (rc != 0) return stepFailure(prefix, "bind: ");
  if (::listen(fd, listenBacklog()) != 0) return stepFailure(prefix, "listen: ");
  l.fd = std::move(sock);
  return l;
}

// IPv4 peers, also those mapped into IPv6, as "a.b.c.d:port"; IPv6 peers in brackets.
std::string peerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  // Appended piece by piece: GCC 12 warns of an overlapping copy in
  // "[" + std::string(...) in Release builds.
  std::string text = "[";
  text += host;
  text += "]:";
  text += std::to_string(port);
  return text;
}

void tuneConnection(int fd) {
  int on = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool isTemporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT || err == ENOBUFS || err == ENOMEM;
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Connections are limited only by what the host allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One loop per CPU this process may run on.
size_t loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The loops and the pool live as long as the process: handlers may still
// run when listenAndServe returns with its failure.
struct Runtime {
  Runtime(const ServerConfig& c, Handler h) : config(c), handler(std::move(h)) {
    config.headBudget = &headBudget;
  }
  HeadBudget headBudget{kUnfinishedHeadsBudget};
  ServerConfig config;
  Handler handler;
  WorkerPool pool{kHandlerStackBytes};
  std::vector<std::unique_ptr<EventLoop>> loops;
};

}  // namespace

base::Failure listenAndServe(const ServerConfig& config, Handler handler) {
  raiseDescriptorLimit();
  ::mallopt(M_MMAP_THRESHOLD, kSystemBlockBytes);
  base::Result<Listener> opened = openListener(config);
  if (!opened) return opened.failure();
  const Listener& listener = *opened;
  auto& runtime = *new Runtime(config, std::move(handler));
  for (size_t i = loopCount(); i > 0; --i) {
    auto loop = std::make_unique<EventLoop>(runtime.pool);
    if (base::Status started = loop->start(); !started)
      return base::fail("http: starting an event loop failed", started.code());
    runtime.loops.push_back(std::move(loop));
  }
  // This thread accepts and deals the connections out to the loops in turn.
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ECONNABORTED) continue;  // the client gave up before we got to it
      if (!isTemporary(err))
        return base::fail("accept tcp " + listener.name + ": accept4: " + sys::errnoText(err), err);
      delay = delay.count() == 0 ? kFirstAcceptRetry : std::min(delay * 2, kLastAcceptRetry);
      sys::logLine("http: Accept error: accept tcp " + listener.name + ": accept4: " + sys::errnoText(err) +
                   "; retrying in " + delayText(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    tuneConnection(fd);
    auto connection = std::make_unique<Connection>(socketTransport(fd), peerText(addr), runtime.config, runtime.handler);
    runtime.loops[next]->adopt(std::move(connection), true);
    next = (next + 1) % runtime.loops.size();
  }
}

}  // namespace http
