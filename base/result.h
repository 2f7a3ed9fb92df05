// The one way a fallible operation reports back: a value, or the failure's
// text. Nothing here throws; a caller tests ok() before it reads the value.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Why an operation failed. `text` is what a log line or an error answer
// shows; `code` lets a caller branch on the kind of failure without parsing
// the text (an errno, an SQLite result code, or a layer's own enum), 0 when
// the layer has none.
struct Failure {
  std::string text;
  int code = 0;
};

inline Failure fail(std::string text, int code = 0) { return Failure{std::move(text), code}; }

// [[nodiscard]] on the type: every call either tests the result or says at
// its place, with a (void) cast and a comment, why it doesn't. `E` is the
// failure's type: a layer whose failures mean something else than a system
// or store error (the API's refusals, with their HTTP status) names its own.
template <class T, class E = Failure>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "a Result can't hold its failure type as its value");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const E& failure() const { return std::get<1>(state_); }
  const std::string& error() const { return failure().text; }
  int code() const { return failure().code; }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E failure) : failed_(true), failure_(std::move(failure)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const E& failure() const { return failure_; }
  const std::string& error() const { return failure_.text; }
  int code() const { return failure_.code; }

 private:
  bool failed_ = false;
  E failure_;
};

// For operations that return nothing but may fail.
using Status = Result<void>;

}  // namespace base
