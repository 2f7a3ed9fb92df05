#include "sys/error_text.h"

#include <cstring>

namespace sys {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // The C library capitalises its descriptions; ours start in lower case,
  // except where the first word is an acronym ("RPC struct is bad").
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string fsErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return text;
}

}  // namespace sys
