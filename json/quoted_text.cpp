// Text escaping of the encoder.
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/utf8.h"
#include "json/writer.h"

namespace json {
namespace {

// The escape for an ASCII byte, or empty when it is copied as is.
std::string_view asciiEscape(unsigned char c, char (&buf)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    buf[0] = '\\'; buf[1] = 'u'; buf[2] = '0'; buf[3] = '0';
    buf[4] = text::hexDigitLower(c >> 4u); buf[5] = text::hexDigitLower(c); buf[6] = '\0';
    return std::string_view(buf, 6);
  }
  return {};
}

// ASCII bytes copied as they are: everything from the space up but the
// quote, the backslash and the three HTML-sensitive characters.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go in with one append rather than byte by byte.
    std::size_t run = i;
    while (run < s.size() && isPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char buf[7];
      std::string_view esc = asciiEscape(c, buf);
      if (esc.empty()) out += static_cast<char>(c);
      else out += esc;
      ++i;
      continue;
    }
    std::size_t n = text::utf8::validSequenceAt(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
}

}  // namespace json
