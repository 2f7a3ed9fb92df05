// A pull parser over a ByteSource: yields one token-level event at a time
// and checks the JSON grammar (RFC 8259) as it goes. It keeps its own stack
// of open containers, so nesting depth costs heap, not call stack.
#pragma once

#include <cstddef>
#include <string>

#include "json/byte_source.h"

namespace json {

// Deeper nesting of arrays and objects is a syntax error.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Event {
  BeginObject, EndObject, BeginArray, EndArray,
  Key, String, Number, True, False, Null,
  End,    // the top-level value is complete; nothing more is read
  Error,  // syntax error, cut short, too deep, or the source failed
};

class EventReader {
 public:
  explicit EventReader(ByteSource& src) : src_(src) {}

  Event next();
  // For Key and String: the decoded text. For Number: the number's text as
  // written (valid by the grammar, not yet converted).
  std::string& text() { return text_; }
  // Containers currently open.
  std::size_t depth() const { return stack_.size(); }
  // After End: whether everything left in the source is whitespace.
  bool onlyWhitespaceRemains();
  // Reads past the rest of a value whose first event was `first`, still
  // checking it; false on a syntax error.
  bool skipValue(Event first);

 private:
  enum class Expect { Value, ValueOrClose, KeyOrClose, Key, CommaOrClose, Done, Failed };

  Event value(int c);
  Event key(int c);
  Event open(char kind);
  Event close();
  Event completed(Event e);
  Event fail();
  template <class Pred>
  std::size_t takeWhile(Pred keep, bool store);
  void skipWhitespace();
  bool readLiteral(const char* rest);
  bool readNumber(int first);
  bool readDigits(bool atLeastOne);
  bool readString();
  bool readEscape(char32_t& pendingHigh);
  void readMultiByte(unsigned char lead);

  ByteSource& src_;
  std::string stack_;  // '{' or '[' per open container
  std::string text_;
  Expect expect_ = Expect::Value;
};

}  // namespace json
