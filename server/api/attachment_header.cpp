#include "server/api/attachment_header.h"

#include "text/percent.h"

namespace server::api {
namespace {

// RFC 8187 attr-char: what an extended value may carry unescaped.
bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char allowed : std::string_view("!#$&+-.^_`|~"))
    if (c == static_cast<unsigned char>(allowed)) return true;
  return false;
}

}  // namespace

std::string attachmentDisposition(std::string_view fileName) {
  std::string plain;
  bool exact = true;
  for (char ch : fileName) {
    auto c = static_cast<unsigned char>(ch);
    // Quote and backslash would need escapes that not every client undoes.
    bool keep = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    plain += keep ? char(c) : '_';
    exact = exact && keep;
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (exact) return value;
  return value + "; filename*=UTF-8''" + text::percentEncode(fileName, isAttrChar);
}

}  // namespace server::api
