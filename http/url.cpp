/*
 * Splits a request target into decoded path, raw path and query, and holds the path and HTML
 * helpers around that. The query is cut off before decoding, so an escaped "?" stays part of the
 * path. One table of kept bytes serves both the escaping and the shortcut for paths that need no
 * decoding. The cleaning functions work on path text as given and decode nothing.
 */
#include "http/url.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"
#include "text/percent.h"

namespace http {
namespace {

// The bytes a path keeps as they are when escaped (see escapePath).
constexpr std::array<bool, 256> kKeptInPath = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c) kept[size_t(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // The cast keeps the index within 0 to 255 where char is signed.
  for (char c : std::string_view("-_.~$&+,/:;=@")) kept[static_cast<unsigned char>(c)] = true;
  return kept;
}();

bool keptInPath(unsigned char c) { return kKeptInPath[c]; }

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has i + 2 = 2 and size 2, so it fails, while "%41" has size 3
    // and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = text::hexDigitValue(text[i + 1]), lo = text::hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// For "/a/../b" the output goes "/a", then empty, then "/b"; the empty segment before the first
// "/" is skipped.
std::string cleanRootedPath(std::string_view p) {
  // Built in place: a ".." takes back the last segment appended.
  std::string out;
  out.reserve(p.size() + 1);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      // Each segment is appended with its "/" in front, so a non-empty output has one to find, and
      // cutting there removes exactly the last segment. At the root there is nothing to cut, and
      // ".." is ignored.
      if (!out.empty()) out.resize(out.rfind('/'));
    } else if (!seg.empty() && seg != ".") {
      out += '/';
      out += seg;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  // Stopping at the end leaves the empty segment after a trailing "/" unchecked, so "/a/" and "/"
  // pass while "/a//b" fails.
  while (start < p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string escapePath(std::string_view path) { return text::percentEncode(path, keptInPath); }

// One pass over the input, so the "&" of an inserted entity is not escaped again.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The target must not view any of the three strings, since they are cleared before it is read.
// After false their contents mean nothing: "/%zz?x" has already set rawQuery to "x".
bool parseTarget(std::string_view target, std::string& path, std::string& rawPath, std::string& rawQuery) {
  path.clear();
  rawPath.clear();
  rawQuery.clear();
  if (target == "*") {
    path.push_back('*');
    return true;
  }
  std::string_view rest = target;
  // absolute-form: scheme "://" authority path
  if (!rest.empty() && rest[0] != '/') {
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view encoded = rest.substr(0, q);
  if (q != std::string_view::npos) rawQuery.assign(rest.substr(q + 1));
  // The usual target has no escapes and nothing escapePath would encode:
  // its path is itself and has no raw form.
  if (std::all_of(encoded.begin(), encoded.end(), [](char c) { return keptInPath(static_cast<unsigned char>(c)); })) {
    path.assign(encoded);
    return true;
  }
  auto decoded = percentDecode(encoded);
  if (!decoded) return false;
  path = std::move(*decoded);
  // "/a%20b" escapes back to itself and needs no raw form; "/a%2Fb" decodes to "/a/b", which
  // escapes to "/a/b", so the raw form is kept to preserve the difference.
  if (escapePath(path) != encoded) rawPath.assign(encoded);
  return true;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  if (!parseTarget(target, t.path, t.rawPath, t.rawQuery)) return std::nullopt;
  return t;
}

}  // namespace http
