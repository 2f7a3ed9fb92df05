/*
 * Builds a Value tree from the tokens that scanObject hands over. A begin token pushes an empty
 * container, and place() puts each finished value into the innermost open one. An end token pops
 * its container and places it in the parent the same way, until the outermost value becomes the
 * root.
 */
#include "json/parse_object.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/scan_object.h"

namespace json {
namespace {

// Builds the tree from the scan's tokens with an explicit stack of the
// containers still open, each with the key its next member goes under.
class TreeBuilder {
 public:
  void take(const Token& t);
  std::optional<Value>& root() { return root_; }

 private:
  struct Open {
    Value container;
    std::string key;
  };
  void place(Value v);

  std::vector<Open> open_;
  std::optional<Value> root_;
};

void TreeBuilder::take(const Token& t) {
  switch (t.event) {
    case Event::BeginObject: open_.push_back({Value(Object{}), {}}); return;
    case Event::BeginArray: open_.push_back({Value(Array{}), {}}); return;
    // The token is const but its text is a reference, so the string can still be moved out.
    case Event::Key: open_.back().key = std::move(t.text); return;
    case Event::String: place(Value(std::move(t.text))); return;
    case Event::True: place(Value(true)); return;
    case Event::False: place(Value(false)); return;
    case Event::Null: place(Value()); return;
    case Event::Number: place(Value(t.number)); return;
    case Event::EndObject:
    case Event::EndArray: {
      Value done = std::move(open_.back().container);
      // Popped before place(), which must find the parent on top, or an empty stack for the root.
      open_.pop_back();
      place(std::move(done));
      return;
    }
    default: return;
  }
}

void TreeBuilder::place(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  Open& top = open_.back();
  if (top.container.isObject()) {
    // Overwrites an earlier duplicate: {"a":1,"a":2} keeps 2.
    top.container.object().insert_or_assign(std::move(top.key), std::move(v));
  } else {
    top.container.array().push_back(std::move(v));
  }
}

}  // namespace

base::Result<Object> parseObject(std::string_view body) {
  TreeBuilder builder;
  base::Status scanned = scanObject(body, [&builder](const Token& t) { builder.take(t); });
  if (!scanned) return scanned.failure();
  std::optional<Value>& root = builder.root();
  // A scan that passed has delivered one complete object or null, so the root is set and can be
  // nothing else.
  if (root->isNull()) return Object{};
  return std::move(root->object());
}

}  // namespace json
