#include "json/writer.h"

#include <algorithm>
#include <optional>

#include "json/number_text.h"
#include "text/utf8.h"

namespace json {

Writer::Writer(Sink sink, std::size_t pieceSize)
    : sink_(std::move(sink)), pieceSize_(std::max<std::size_t>(pieceSize, 1)) {}

// A value or key needs a comma unless it opens a container's contents or
// follows its key's colon.
void Writer::separate() {
  if (last_ != 0 && last_ != '{' && last_ != '[' && last_ != ':') put(',');
}

void Writer::put(char c) {
  text_ += c;
  last_ = c;
}

void Writer::token(std::string_view t) {
  if (failed_) return;
  separate();
  text_ += t;
  last_ = t.back();
  flushIfFull();
}

void Writer::beginObject() { token("{"); }
void Writer::beginArray() { token("["); }

void Writer::endObject() {
  if (failed_) return;
  put('}');
  flushIfFull();
}

void Writer::endArray() {
  if (failed_) return;
  put(']');
  flushIfFull();
}

// A streaming writer escapes a long text a piece at a time, handing each on,
// so the escaped form (up to six bytes per input byte) is never held whole.
void Writer::quoted(std::string_view s) {
  if (!sink_) {
    appendQuoted(text_, s);
    last_ = '"';
    return;
  }
  put('"');
  escapeInPieces(s);
  if (!failed_) put('"');
}

void Writer::escapeInPieces(std::string_view s) {
  if (!sink_) {
    appendEscaped(text_, s);
    return;
  }
  while (!s.empty() && !failed_) {
    std::size_t n = text::utf8::sequenceBoundary(s, std::min(s.size(), pieceSize_));
    appendEscaped(text_, s.substr(0, n));
    s.remove_prefix(n);
    flushIfFull();
  }
}

void Writer::stringBegin() {
  if (failed_) return;
  separate();
  put('"');
  partTail_.clear();
}

void Writer::stringPart(std::string_view part) {
  if (failed_ || part.empty()) return;
  std::string joined;
  if (!partTail_.empty()) {
    joined = std::move(partTail_) + std::string(part);
    part = joined;
  }
  // A cut at or after four bytes from the end splits no sequence; what
  // follows it may be continued by the next part.
  std::size_t cut = part.size() < 4 ? 0 : text::utf8::sequenceBoundary(part, part.size() - 4);
  partTail_.assign(part.substr(cut));
  escapeInPieces(part.substr(0, cut));
}

void Writer::stringEnd() {
  if (failed_) return;
  escapeInPieces(partTail_);
  partTail_.clear();
  if (!failed_) put('"');
  flushIfFull();
}

void Writer::key(std::string_view k) {
  if (failed_) return;
  separate();
  quoted(k);
  if (failed_) return;
  put(':');
  flushIfFull();
}

void Writer::string(std::string_view s) {
  if (failed_) return;
  separate();
  quoted(s);
  flushIfFull();
}

void Writer::integer(int64_t v) { token(integerText(v)); }

void Writer::number(double v) {
  std::optional<std::string> t = floatText(v);
  if (!t) {
    fail();
    return;
  }
  token(*t);
}

void Writer::boolean(bool b) { token(b ? "true" : "false"); }
void Writer::null() { token("null"); }

void Writer::fail() {
  failed_ = true;
  text_.clear();
}

void Writer::flushIfFull() {
  if (sink_ && text_.size() >= pieceSize_) flush();
}

void Writer::flush() {
  if (!sink_ || failed_ || text_.empty()) return;
  if (!sink_(text_)) {
    fail();
    return;
  }
  text_.clear();
}

void Writer::flushAndShrink() {
  flush();
  if (sink_ && text_.empty()) std::string().swap(text_);
}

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
