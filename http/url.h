// Request-target parsing, percent-decoding and URL path escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Target {
  std::string path;      // percent-decoded
  std::string rawPath;   // the encoded path when escapePath(path) would differ, else empty
  std::string rawQuery;  // after the first '?'
};

// Parses an origin-form ("/a%20b?x"), absolute-form ("http://h/a") or
// asterisk-form ("*") target; CONNECT's authority form is the caller's.
// nullopt for malformed escapes or targets.
[[nodiscard]] std::optional<Target> parseTarget(std::string_view target);
// The same into the given strings, which keep their room (a request's,
// reused from one request to the next); false when malformed.
[[nodiscard]] bool parseTarget(std::string_view target, std::string& path, std::string& rawPath,
                               std::string& rawQuery);

// Percent-decodes; nullopt on a malformed escape.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// Percent-encodes a path: every byte but A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @
// becomes "%XX" with upper-case hex digits.
std::string escapePath(std::string_view path);

// Cleans `p` lexically as a rooted path: "/" in front, runs of "/"
// collapsed, "." segments dropped, ".." removing the segment before it but
// never climbing above "/", and no trailing "/" (except for "/" itself).
// Only "/" separates; every other byte (NUL, "%", "\\") is kept as it is,
// so callers pass the path already percent-decoded.
std::string cleanRootedPath(std::string_view p);

// Whether a request path is clean as it stands: rooted, with no empty, "."
// or ".." segment, a trailing "/" allowed. Then the route table's cleaning
// (see http::cleanPath) leaves it unchanged, and no copy needs making.
bool isCleanPath(std::string_view p);

// Replaces & < > " ' with &amp; &lt; &gt; &#34; &#39;.
std::string escapeHtml(std::string_view text);

}  // namespace http
