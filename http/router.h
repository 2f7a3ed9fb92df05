// The route table: exact and subtree patterns, path cleaning and the
// redirects that go with it; below a subtree, routes by method and path
// pattern.
#pragma once

#include <functional>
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

// Where a route's handler starts: on the event loop (it never blocks: it
// reads files, never writes the store or the disk, and hands what may wait
// to the pool itself, ResponseWriter::continueOnPool), on the loop for GET,
// HEAD and OPTIONS only (reads, the other methods write), or on a pool
// thread.
enum class RunsOn { Pool, Loop, LoopForReads };

class Router {
 public:
  // A pattern ending in "/" matches itself and every path below it; any
  // other pattern matches only itself.
  void handle(std::string pattern, Handler handler, RunsOn runsOn = RunsOn::Pool);
  void serve(ResponseWriter& w, Request& r) const;
  // Whether the request may be answered on the event loop: its route's
  // handler does, and so do the table's own answers (redirects, 404, 400).
  // The choice of route is kept in the request, and serve() takes it from
  // there instead of cleaning and matching the path again.
  bool runsInline(const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    RunsOn runsOn;
  };
  const Route* match(std::string_view path) const;
  bool isRegistered(std::string_view pattern) const;
  // Whether `path` followed by "/" is a registered subtree.
  bool isRegisteredWithSlash(std::string_view path) const;
  // The index of the route that serves the request, or
  // Request::kTableAnswers for the table's own answers.
  int choose(const Request& r) const;
  // The cleaned path's redirect target, or nothing when the path is clean.
  std::optional<std::string> redirectTarget(const Request& r) const;

  std::vector<Route> routes_;
};

// The segments of a path after `prefix`: every "/" trimmed from both ends
// of the rest, which is then split at each "/" (empty segments kept). At
// least one segment, maybe empty.
std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix);

// The routes of one subtree, told apart by method and by the path's
// segments after the subtree's prefix. A pattern is the prefix followed by
// segments: a literal segment matches itself, "{name}" any non-empty
// segment but a reserved word, and a last "*" any number of further
// segments, none included. The first route whose pattern and method fit
// answers; a path that some pattern fits under another method is answered
// 405 "Method not allowed", any other 404 "Not found".
class MethodRoutes {
 public:
  // The texts of the pattern's "{name}" segments, in order.
  using Params = std::vector<std::string>;
  using Handler = std::function<void(ResponseWriter&, Request&, const Params&)>;

  explicit MethodRoutes(std::string prefix) : prefix_(std::move(prefix)) {}
  // `pattern` begins with the prefix.
  void handle(std::string method, std::string_view pattern, Handler handler);
  // A first segment that is this word is never taken for a "{name}".
  void reserve(std::string word) { reserved_.push_back(std::move(word)); }
  void serve(ResponseWriter& w, Request& r) const;
  // Every method of the table, in the order of first registration, joined
  // by ", ": what a preflight answers.
  std::string methods() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool anyTail;
    Handler handler;
  };
  bool fits(const Route& route, const std::vector<std::string>& segments, Params& params) const;

  std::string prefix_;
  std::vector<std::string> reserved_;
  std::vector<Route> routes_;
};

}  // namespace http
