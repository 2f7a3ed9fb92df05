// The route table: exact and subtree patterns, path cleaning and the
// redirects that go with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

// Cleans a request path: "/" for an empty one, a leading "/" added, runs of
// slashes collapsed, "." removed, ".." removing the segment before it (never
// above the root), and a trailing slash kept unless the result is "/".
std::string cleanPath(std::string_view path);

// A 301 answer to `target` (already a URL path plus optional query):
// Location, and for GET/HEAD an HTML content type, for GET a small body.
void redirect(ResponseWriter& w, const Request& r, const std::string& target);

// Where a route's handler runs: on the event loop (it never blocks: it
// reads files, never writes the store or the disk, and moves long work to
// the pool itself), on the loop for GET, HEAD and OPTIONS only (reads, the
// other methods write), or on a pool thread.
enum class RunsOn { Pool, Loop, LoopForReads };

class Router {
 public:
  // A pattern ending in "/" matches itself and every path below it; any
  // other pattern matches only itself.
  void handle(std::string pattern, Handler handler, RunsOn runsOn = RunsOn::Pool);
  void serve(ResponseWriter& w, Request& r) const;
  // Whether the request may be answered on the event loop: its route's
  // handler does, and so do the table's own answers (redirects, 404, 400).
  bool runsInline(const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    RunsOn runsOn;
  };
  const Route* match(std::string_view path) const;
  bool isRegistered(std::string_view pattern) const;
  // The cleaned path's redirect target, or nothing when the path is clean.
  std::optional<std::string> redirectTarget(const Request& r) const;

  std::vector<Route> routes_;
};

}  // namespace http
