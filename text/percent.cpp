/*
 * Encodes byte by byte, so a multi-byte UTF-8 character can become several escapes.
 */
#include "text/percent.h"

#include "text/ascii.h"

namespace text {

std::string percentEncode(std::string_view s, bool (*kept)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      out += '%';
      out += hexDigitUpper(c >> 4u);
      // hexDigitUpper masks to the low four bits, so c needs no mask here.
      out += hexDigitUpper(c);
    }
  }
  return out;
}

}  // namespace text
