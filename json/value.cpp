#include "json/value.h"

#include <utility>

namespace json {

Value::Value(bool b) : data_(b) {}
Value::Value(double d) : data_(d) {}
Value::Value(std::string s) : data_(std::move(s)) {}
Value::Value(Array a) : data_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : data_(std::make_unique<Object>(std::move(o))) {}

Value::Value(Value&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value old(std::move(*this));  // torn down by our own destructor
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

// Children are moved onto a worklist and dismantled one at a time, so each
// Value that is actually destroyed holds no grandchildren.
Value::~Value() {
  if (!hasChildren()) return;
  std::vector<Value> pending;
  moveChildrenInto(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.moveChildrenInto(pending);
  }
}

bool Value::hasChildren() const {
  if (isArray()) return !array().empty();
  if (isObject()) return !object().empty();
  return false;
}

void Value::moveChildrenInto(std::vector<Value>& out) {
  if (isArray()) {
    for (Value& v : array()) {
      if (v.hasChildren()) out.push_back(std::move(v));
    }
    array().clear();
  } else if (isObject()) {
    for (auto& [k, v] : object()) {
      if (v.hasChildren()) out.push_back(std::move(v));
    }
    object().clear();
  }
}

}  // namespace json
