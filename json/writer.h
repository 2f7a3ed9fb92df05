// The JSON encoder: builds one answer's text in memory, with no whitespace
// between tokens. Text is escaped for safe embedding in HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes a member's key and the colon; the member's value comes next.
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  // NaN and infinities can't be written: the writer becomes failed.
  void number(double v);
  void boolean(bool b);
  void null();

  // Once failed, the text is empty and stays so: a half-written answer is
  // never sent.
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  void separate();
  void token(std::string_view t);

  std::string text_;
  bool failed_ = false;
};

// Appends `s` as a quoted JSON string. Quotation mark, backslash and
// control bytes are escaped; so are <, > and & (as \u003c, \u003e, \u0026)
// and U+2028/U+2029, which break script embedding. Each byte that isn't
// part of a valid UTF-8 sequence becomes \ufffd.
void appendQuoted(std::string& out, std::string_view s);

using Scalar = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;

// Writes an object of key/value pairs with its members in ascending byte
// order of their keys, whatever order they were given in; of two members
// with the same key, the later one is written.
void writeSortedObject(Writer& w, std::vector<std::pair<std::string, Scalar>> members);

}  // namespace json
