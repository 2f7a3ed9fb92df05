/*
 * Encodes, decodes and checks UTF-8. validSequenceAt decides well-formedness from sequenceLength
 * and continuationFits; decodeAt and isValid rely on it, and 0 means no valid sequence.
 */
#include "text/utf8.h"

namespace text::utf8 {

// C0 and C1 could only start overlong forms and F5 up would pass U+10FFFF, so they give 0, as
// continuation bytes do.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Only the first continuation byte has a range that depends on the lead: after E0 and F0 the
// raised low bars overlong forms, after ED the lowered high bars surrogates, and after F4 it bars
// values past U+10FFFF.
bool continuationFits(unsigned char lead, int position, unsigned char byte) {
  unsigned char low = 0x80, high = 0xBF;
  if (position == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

// i must be below s.size(), as the lead byte is read before the length is checked.
std::size_t validSequenceAt(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  auto n = static_cast<std::size_t>(sequenceLength(lead));
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!continuationFits(lead, static_cast<int>(k), static_cast<unsigned char>(s[i + k]))) return 0;
  }
  return n;
}

std::size_t decodeAt(std::string_view s, std::size_t i, char32_t* cp) {
  std::size_t n = validSequenceAt(s, i);
  if (n == 0) return 0;
  auto lead = static_cast<unsigned char>(s[i]);
  // The mask drops the lead's length bits: for E2 82 AC n is 3, 0x7F >> 3 is 0x0F, and the value
  // goes 2, 0x82, 0x20AC.
  char32_t value = n == 1 ? char32_t{lead} : char32_t{lead} & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (char32_t{static_cast<unsigned char>(s[i + k])} & 0x3Fu);
  *cp = value;
  return n;
}

bool isValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t sequenceBoundary(std::string_view s, std::size_t at) {
  // A sequence has at most three continuation bytes, so none that began
  // before `at` reaches past the third one after it.
  std::size_t end = at;
  while (end < s.size() && end < at + 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  // An at beyond the end comes back as s.size().
  return end < s.size() ? end : s.size();
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out += kReplacement;
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace text::utf8
