// Reading a request body whole, within a bound.
#pragma once

#include <cstdint>
#include <string>

#include "http/message.h"

namespace server::api {

// A creation body beyond this is refused unread, so one request can't
// exhaust memory.
inline constexpr int64_t kMaxCreationBody = int64_t(64) << 20;

// Reads the whole body into `out`. False when reading fails or the body is
// longer than `limit` (then the rest is left unread).
[[nodiscard]] bool readWholeBody(http::Request& r, int64_t limit, std::string& out);

// Adapts the body to the streamed JSON decoder.
inline auto bodyReader(http::Request& r) {
  return [&r](char* buf, size_t n) { return r.body->read(buf, n); };
}

}  // namespace server::api
