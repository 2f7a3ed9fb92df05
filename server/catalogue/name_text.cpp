#include "server/catalogue/name_text.h"

#include "text/utf8.h"

#include <cstdint>

namespace server::catalogue {
namespace {

bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character at `i` and its length; 0 length for a byte that begins no
// well-formed one (such bytes are never white space).
uint32_t decodeAt(std::string_view s, size_t i, size_t& length) {
  char32_t c = 0;
  length = text::utf8::decodeAt(s, i, &c);
  return c;
}

// Length of the white-space character that ends at `end`, or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t got = 0;
    uint32_t c = decodeAt(s, end - len, got);
    if (got == len) return isWhiteSpace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string trimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    uint32_t c = decodeAt(text, begin, len);
    if (len == 0 || !isWhiteSpace(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t len = spaceEndingAt(text, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace server::catalogue
