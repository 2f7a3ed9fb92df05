/*
 * Takes as many characters off the path as the prefix has, then peels one segment per pass off a
 * shrinking view and copies each into a string of its own.
 */
#include "server/path_segments.h"

namespace server {

std::vector<std::string> splitPathSegments(std::string_view path, std::string_view prefix) {
  // The prefix is cut by length and not compared, so the caller must have matched it already.
  std::string_view rest = path.size() > prefix.size() ? path.substr(prefix.size()) : "";
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  for (;;) {
    size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace server
