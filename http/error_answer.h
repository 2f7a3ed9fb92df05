// The plain-text error answer shared by the API and the static handlers.
#pragma once

#include <string_view>

#include "http/message.h"

namespace http {

// Sets "Content-Type: text/plain; charset=utf-8" (replacing any earlier
// value) and "X-Content-Type-Options: nosniff", sends the status, then the
// message and one line feed. Headers set earlier stay.
void writeError(ResponseWriter& w, std::string_view message, int status);

}  // namespace http
