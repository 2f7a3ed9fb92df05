// How the streamed decoder pulls its bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace json {

// Fills buf with up to n bytes: the count (> 0), 0 at the end of the
// stream, -1 when reading failed.
using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

}  // namespace json
