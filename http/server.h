// The HTTP/1.x server: one listening socket, connections spread over one
// event loop per CPU, handlers on a pool of threads that grows on demand,
// requests of a connection answered in order; a connection is closed only
// when it stops making progress in the middle of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace http {

// Bytes of request line plus header after which a request is refused with
// 431: 1 MiB of header, which any real header fits in many times over while
// thousands of connections reading heads can't exhaust memory, plus 4 KiB of
// slack so that a header of the full 1 MiB with its request line passes.
inline constexpr size_t kMaxHeaderBytes = 1052672;
// Memory that all request heads still arriving may hold together: room for
// 48 clients at the header limit at once, or thousands of ordinary heads
// arriving slowly; past it the connections holding the most are closed.
// With what each connection holds besides (socket, parser, a page or two
// of the allocator's), a thousand clients that stop in their heads keep the
// process within 64 MiB of growth.
inline constexpr size_t kUnfinishedHeadsBudget = size_t(48) << 20;

// How long a connection may wait in the middle of a request or its answer
// without a byte of it moving, before it is closed: 5 minutes, which no
// working client comes near, while one that stopped for good gives its
// socket and memory back. A connection idle between requests costs next
// to nothing and is kept however long it waits.
inline constexpr int kProgressDeadlineMillis = 5 * 60 * 1000;

class HeadBudget;

struct ServerConfig {
  std::string address = "0.0.0.0";  // as written in error texts
  uint16_t port = 5173;
  size_t maxHeaderBytes = kMaxHeaderBytes;
  // Shared by the connections' unfinished heads; none when null.
  HeadBudget* headBudget = nullptr;
  int progressDeadlineMillis = kProgressDeadlineMillis;
  // Requests without a body whose handler never blocks, answered on the
  // event loop itself; all others run on a pool thread.
  std::function<bool(const Request&)> runsInline;
};

// Opens the listener and serves until a failure that is not temporary, and
// returns that failure, e.g.
// "listen tcp 0.0.0.0:5173: bind: address already in use".
[[nodiscard]] base::Failure listenAndServe(const ServerConfig& config, Handler handler);

}  // namespace http
