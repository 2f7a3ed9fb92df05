// The key/value tree that a whole-body parse yields.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace json {

class Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// One JSON value. Move-only; destroying a deeply nested tree takes constant
// call-stack depth, since the tree may be as deep as the parser allows.
class Value {
 public:
  Value() = default;  // null
  explicit Value(bool b);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  bool isNull() const { return data_.index() == 0; }
  bool isBool() const { return data_.index() == 1; }
  bool isNumber() const { return data_.index() == 2; }
  bool isString() const { return data_.index() == 3; }
  bool isArray() const { return data_.index() == 4; }
  bool isObject() const { return data_.index() == 5; }

  // Each accessor requires the matching kind.
  bool boolean() const { return std::get<1>(data_); }
  double number() const { return std::get<2>(data_); }
  const std::string& string() const { return std::get<3>(data_); }
  const Array& array() const { return *std::get<4>(data_); }
  Array& array() { return *std::get<4>(data_); }
  const Object& object() const { return *std::get<5>(data_); }
  Object& object() { return *std::get<5>(data_); }

 private:
  bool hasChildren() const;
  void moveChildrenInto(std::vector<Value>& out);

  // Containers sit behind pointers, which are never null: a moved-from
  // Value becomes null instead.
  std::variant<std::nullptr_t, bool, double, std::string, std::unique_ptr<Array>,
               std::unique_ptr<Object>>
      data_;
};

}  // namespace json
