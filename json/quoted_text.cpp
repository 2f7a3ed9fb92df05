// Text escaping of the encoder.
#include <string>
#include <string_view>

#include "json/utf8.h"
#include "json/writer.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    buf[4] = kHex[c >> 4]; buf[5] = kHex[c & 0xF]; buf[6] = '\0';
    return std::string_view(buf, 6);
  }
  return {};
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
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char buf[7];
      std::string_view esc = asciiEscape(c, buf);
      if (esc.empty()) out += static_cast<char>(c);
      else out += esc;
      ++i;
      continue;
    }
    std::size_t n = utf8::validSequenceAt(s, i);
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
