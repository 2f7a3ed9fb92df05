/*
 * Quotes text in one pass: ASCII bytes go through appendAsciiEscape, others are decoded as UTF-8
 * and kept or written as hex escapes.
 */
#include "text/quoted.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace text {
namespace {

// Writes the top digit first: v 0x85 with width 4 takes shifts 12, 8, 4, 0 and gives 0085.
void appendHexByte(std::string& out, const char* prefix, unsigned v, int width) {
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hexDigitLower(v >> shift);
}

// Returns false, with out untouched, when c needs no escape; the caller then appends it.
bool appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
  }
  if (c < 0x20 || c == 0x7f) {
    appendHexByte(out, "\\x", c, 2);
    return true;
  }
  return false;
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!appendAsciiEscape(out, c)) out += char(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8::decodeAt(text, i, &cp);
    if (n == 0) {
      appendHexByte(out, "\\x", c, 2);
      // Only one byte is skipped, so decoding resumes at the next: ED A0 80 comes out as three
      // escapes.
      ++i;
    } else if (cp < 0xa0) {  // C1 control characters
      appendHexByte(out, "\\u", cp, 4);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace text
