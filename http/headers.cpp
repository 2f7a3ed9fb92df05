#include "http/header_text.h"
#include "http/message.h"
#include "text/ascii.h"

namespace http {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (text::equalsIgnoringCase(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  fields_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::equalsIgnoringCase(f.first, name); });
}

}  // namespace http
