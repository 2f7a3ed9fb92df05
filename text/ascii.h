// Byte-level rules of protocol text: ASCII only, never locale-dependent.
#pragma once

#include <string_view>

namespace text {

// 0..15 for a hexadecimal digit of either case, -1 for any other byte.
int hexDigitValue(char c);
// The digit of a value 0..15, in lower case (JSON escapes, ETags, quoted
// names) or upper case (percent-encoding, as RFC 3986 section 2.1 prefers).
inline char hexDigitLower(unsigned v) { return "0123456789abcdef"[v & 0xF]; }
inline char hexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }
// Without the spaces and tabs around it (RFC 9110 section 5.6.3's OWS).
std::string_view trimBlanks(std::string_view s);
// 'A'..'Z' lowered; every other byte as it is.
char toLowerAscii(char c);
// Equal once ASCII letters are lowered on both sides.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// A byte allowed in a token (RFC 9110 section 5.6.2's tchar).
bool isTokenChar(unsigned char c);

}  // namespace text
