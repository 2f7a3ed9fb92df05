// The JSON encoder: builds one answer's text in memory, with no whitespace
// between tokens. Text is escaped for safe embedding in HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// Takes a piece of encoded text; false stops the encoder (see Writer).
using Sink = std::function<bool(std::string_view)>;

class Writer {
 public:
  // Builds the whole text in memory.
  Writer() = default;
  // Streams instead: hands the text to `sink` in pieces as soon as about
  // `pieceSize` bytes are pending, long strings included, so the text held
  // stays near that size whatever the values hold. flush() hands on the
  // rest. A sink that returns false makes the writer failed.
  Writer(Sink sink, std::size_t pieceSize);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes a member's key and the colon; the member's value comes next.
  void key(std::string_view k);
  void string(std::string_view s);
  // A string given in parts (a large value read in pieces): the same text
  // as string() of the parts joined, whatever bytes a part ends on. The
  // last bytes of a part that may begin a UTF-8 sequence (at most four)
  // wait for the next part or stringEnd; nothing else may come between.
  void stringBegin();
  void stringPart(std::string_view part);
  void stringEnd();
  void integer(int64_t v);
  // NaN and infinities can't be written: the writer becomes failed.
  void number(double v);
  void boolean(bool b);
  void null();

  // Streaming: hands pending text to the sink (none is pending after it).
  void flush();
  // Streaming: flushes, and gives back the memory pending text had, for a
  // writer kept between the pieces of an answer that may wait long.
  void flushAndShrink();

  // Once failed, the text is empty and stays so: a half-written answer is
  // never sent. A streaming writer hands nothing more on, and what it
  // handed on before must be dropped by its owner.
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  void separate();
  void token(std::string_view t);
  void put(char c);
  void quoted(std::string_view s);
  // Escapes s in pieces of pieceSize_, handing each on: no cut splits a sequence.
  void escapeInPieces(std::string_view s);
  void fail();
  void flushIfFull();

  std::string text_;
  std::string partTail_;  // of a string given in parts: bytes that may begin a sequence
  char last_ = 0;  // the last byte written, 0 before any (text_ may have been handed on)
  bool failed_ = false;
  Sink sink_;
  std::size_t pieceSize_ = 0;
};

// Appends `s` as a quoted JSON string. Quotation mark, backslash and
// control bytes are escaped; so are <, > and & (as \u003c, \u003e, \u0026)
// and U+2028/U+2029, which break script embedding. Each byte that isn't
// part of a valid UTF-8 sequence becomes \ufffd.
void appendQuoted(std::string& out, std::string_view s);
// The same escapes without the quotation marks. Escaping a text in pieces
// gives the same bytes as escaping it whole when no piece boundary splits a
// UTF-8 sequence (utf8::sequenceBoundary).
void appendEscaped(std::string& out, std::string_view s);

using Scalar = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;

// Writes one scalar value (after a key, or as an array's item).
void writeScalar(Writer& w, const Scalar& v);

// Writes an object of key/value pairs with its members in ascending byte
// order of their keys, whatever order they were given in; of two members
// with the same key, the later one is written.
void writeSortedObject(Writer& w, std::vector<std::pair<std::string, Scalar>> members);

}  // namespace json
