// What an API handler answers when it can't do what was asked: one of the
// API's few statuses and a plain-text message. A lower layer's failure
// carries a code of its own kind (an errno, an SQLite result code); it
// becomes a refusal only through the two translations below, so no such
// code can ever go out as an HTTP status.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace server::api {

// The statuses an API failure may have, and no others.
enum class Refused : int {
  BadRequest = 400,
  NotFound = 404,
  MethodNotAllowed = 405,
  Conflict = 409,
  Internal = 500,
};

struct Refusal {
  Refused status = Refused::Internal;
  std::string text;
};

// What the API's own steps return: a value, or the refusal to answer with.
template <class T>
using ApiResult = base::Result<T, Refusal>;
using ApiStatus = base::Result<void, Refusal>;

inline Refusal refuse(Refused status, std::string text) { return Refusal{status, std::move(text)}; }

// The store failed (sql/): 500 with the store's own text.
Refusal storeFailure(const base::Failure& failure);

// A system call failed (sys/): 500 with its text, after `prefix` when the
// answer names the step that failed ("Error saving file: ").
Refusal systemFailure(const base::Failure& failure, std::string_view prefix = {});

}  // namespace server::api
