// Path cleaning and URL path escaping on arbitrary bytes: a cleaned path
// never leaves its root, and escaping round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/url.h"
#include "static/static_file.h"

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool hasDotSegment(std::string_view p) {
  return p.find("/../") != std::string_view::npos || endsWith(p, "/..") ||
         p.find("/./") != std::string_view::npos || endsWith(p, "/.");
}

// Joined lexically with a root, the path stays at or below it. The join is
// done by the standard library, not by our own cleaning.
void checkUnderRoot(const std::string& cleaned) {
  static const std::string root = "/srv/root";
  std::string joined = std::filesystem::path(root + cleaned).lexically_normal().string();
  if (joined.compare(0, root.size(), root) != 0) std::abort();
  if (joined.size() > root.size() && joined[root.size()] != '/') std::abort();
}

void checkRooted(std::string_view in) {
  std::string p = http::cleanRootedPath(in);
  if (p.empty() || p[0] != '/') std::abort();
  if (hasDotSegment(p) || p.find("//") != std::string::npos) std::abort();
  if (p.size() > 1 && p.back() == '/') std::abort();
  if (http::cleanRootedPath(p) != p) std::abort();
  checkUnderRoot(p);
}

void checkRequestPath(std::string_view in) {
  std::string p = http::cleanPath(in);
  if (p.empty() || p[0] != '/') std::abort();
  if (hasDotSegment(p) || p.find("//") != std::string::npos) std::abort();
  if (http::cleanPath(p) != p) std::abort();
  checkUnderRoot(p);
}

void checkEscaping(std::string_view in) {
  std::string escaped = http::escapePath(in);
  auto back = http::percentDecode(escaped);
  if (!back || *back != in) std::abort();

  auto target = http::parseTarget(in);
  if (!target) return;
  // The raw path, when kept, still decodes to the path.
  if (!target->rawPath.empty()) {
    auto decoded = http::percentDecode(target->rawPath);
    if (!decoded || *decoded != target->path) std::abort();
  }
  checkRequestPath(target->path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkRooted(in);
  checkRequestPath(in);
  checkEscaping(in);
  return 0;
}
