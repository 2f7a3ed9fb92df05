#include "server/static_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "http/error_answer.h"
#include "http/url.h"
#include "static/static_file.h"

namespace server {
namespace {

constexpr std::string_view kResultsPrefix = "/results/";

// Anyone may upload into the results tree, so a page or an SVG image there
// must not run as the app: sandboxed, it gets an opaque origin and runs no
// script. Its links still navigate, and downloads from a listing are kept.
constexpr std::string_view kResultsPolicy = "sandbox allow-downloads";

// Only a name that doesn't exist (the path or a directory on it is missing)
// falls back to index.html. A component that is a plain file (ENOTDIR), a
// permission problem or an over-long name goes to the file server, which
// gives the matching error answer.
bool pathIsMissing(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // the file server answers 404
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

http::Handler makeResultsHandler(std::string resultsDir) {
  return [resultsDir = std::move(resultsDir)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Security-Policy", kResultsPolicy);
    // The encoded path, when the request has one, must carry the prefix too.
    if (!std::string_view(r.path).starts_with(kResultsPrefix) || (!r.rawPath.empty() && !std::string_view(r.rawPath).starts_with(kResultsPrefix))) {
      http::writeError(w, "404 page not found", 404);
      return;
    }
    http::serveFileTree(w, r, resultsDir, std::string_view(r.path).substr(kResultsPrefix.size()));
  };
}

http::Handler makeFrontendHandler(std::string frontendDir) {
  http::Handler files = http::makeFileServer(frontendDir);
  return [files, frontendDir](http::ResponseWriter& w, http::Request& r) {
    std::string probe = http::joinRoot(frontendDir, http::cleanRootedPath(r.path));
    if (pathIsMissing(probe)) {
      http::serveSingleFile(w, r, frontendDir, "index.html");
      return;
    }
    files(w, r);
  };
}

}  // namespace server
