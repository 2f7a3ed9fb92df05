#include "json/writer.h"

#include <algorithm>
#include <optional>

#include "json/number_text.h"

namespace json {

// A value or key needs a comma unless it opens a container's contents or
// follows its key's colon.
void Writer::separate() {
  if (text_.empty()) return;
  char last = text_.back();
  if (last != '{' && last != '[' && last != ':') text_ += ',';
}

void Writer::token(std::string_view t) {
  if (failed_) return;
  separate();
  text_ += t;
}

void Writer::beginObject() { token("{"); }
void Writer::beginArray() { token("["); }

void Writer::endObject() {
  if (!failed_) text_ += '}';
}

void Writer::endArray() {
  if (!failed_) text_ += ']';
}

void Writer::key(std::string_view k) {
  if (failed_) return;
  separate();
  appendQuoted(text_, k);
  text_ += ':';
}

void Writer::string(std::string_view s) {
  if (failed_) return;
  separate();
  appendQuoted(text_, s);
}

void Writer::integer(int64_t v) { token(integerText(v)); }

void Writer::number(double v) {
  std::optional<std::string> t = floatText(v);
  if (!t) {
    failed_ = true;
    text_.clear();
    return;
  }
  token(*t);
}

void Writer::boolean(bool b) { token(b ? "true" : "false"); }
void Writer::null() { token("null"); }

namespace {

void writeScalar(Writer& w, const Scalar& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, int64_t>) w.integer(x);
        else if constexpr (std::is_same_v<T, double>) w.number(x);
        else w.string(x);
      },
      v);
}

}  // namespace

void writeSortedObject(Writer& w, std::vector<std::pair<std::string, Scalar>> members) {
  // std::string compares as unsigned bytes, which is the order we promise.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  w.beginObject();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    w.key(members[i].first);
    writeScalar(w, members[i].second);
  }
  w.endObject();
}

}  // namespace json
