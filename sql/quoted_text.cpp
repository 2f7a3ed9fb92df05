/*
 * Walks the text once, copying what can be shown as it is and escaping the rest. ASCII bytes are
 * judged one by one; higher ones are decoded as UTF-8 first, and a byte that starts no valid
 * sequence is escaped alone, so malformed input is shown rather than refused.
 */
#include "sql/quoted_text.h"

namespace sql {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, const char* prefix, unsigned v, int width) {
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i] (RFC 3629), 0 if none.
size_t utf8Length(std::string_view s, size_t i, unsigned* cp) {
  unsigned char b = s[i];
  size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (n == 0 || b >= 0xf5 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
  unsigned v = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xc0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3f);
  }
  static constexpr unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
  // below the two-byte minimum of 0x80.
  if (v < minimum[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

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
    unsigned char c = text[i];
    if (c < 0x80) {
      if (!appendAsciiEscape(out, c)) out += char(c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8Length(text, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so decoding restarts at the next: E2 41 gives \xe2 and then A.
      appendHexByte(out, "\\x", c, 2);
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

}  // namespace sql
