#include "json/parse_object.h"

#include <string>
#include <utility>
#include <vector>

#include "json/byte_source.h"
#include "json/event_reader.h"
#include "json/number_parse.h"

namespace json {
namespace {

// Builds the tree from reader events with an explicit stack of the
// containers still open, each with the key its next member goes under.
class TreeBuilder {
 public:
  // False when the event can't be taken (an out-of-range number).
  bool take(Event e, std::string& text);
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

bool TreeBuilder::take(Event e, std::string& text) {
  switch (e) {
    case Event::BeginObject: open_.push_back({Value(Object{}), {}}); return true;
    case Event::BeginArray: open_.push_back({Value(Array{}), {}}); return true;
    case Event::Key: open_.back().key = std::move(text); return true;
    case Event::String: place(Value(std::move(text))); return true;
    case Event::True: place(Value(true)); return true;
    case Event::False: place(Value(false)); return true;
    case Event::Null: place(Value()); return true;
    case Event::Number: {
      std::optional<double> d = parseNumber(text);
      if (!d) return false;
      place(Value(*d));
      return true;
    }
    case Event::EndObject:
    case Event::EndArray: {
      Value done = std::move(open_.back().container);
      open_.pop_back();
      place(std::move(done));
      return true;
    }
    default: return false;
  }
}

void TreeBuilder::place(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  Open& top = open_.back();
  if (top.container.isObject()) {
    top.container.object().insert_or_assign(std::move(top.key), std::move(v));
  } else {
    top.container.array().push_back(std::move(v));
  }
}

}  // namespace

std::optional<Object> parseObject(std::string_view body) {
  ByteSource src(body);
  EventReader reader(src);
  TreeBuilder builder;
  for (;;) {
    Event e = reader.next();
    if (e == Event::End) break;
    if (e == Event::Error || !builder.take(e, reader.text())) return std::nullopt;
  }
  if (!reader.onlyWhitespaceRemains()) return std::nullopt;
  std::optional<Value>& root = builder.root();
  if (root->isNull()) return Object{};
  if (!root->isObject()) return std::nullopt;
  return std::move(root->object());
}

}  // namespace json
