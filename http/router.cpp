/*
 * Routes requests in two layers. The Router picks a handler by whole path or by longest matching
 * subtree, and answers redirects, 400 and 404 itself; MethodRoutes then tells requests apart
 * inside one subtree by segments and method. The choice is made once per request: runsInline()
 * stores it in the request and serve() reads it back, or chooses itself if none is stored. No lock
 * guards the tables, so registration has to end before requests are served.
 */
#include "http/router.h"

#include <algorithm>

#include "http/error_answer.h"
#include "http/url.h"

namespace http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Built by appending: GCC 12 takes "/" + std::string(...) for an
  // overlapping copy and warns in Release builds.
  std::string rooted;
  if (path[0] != '/') rooted += '/';
  rooted += path;
  std::string clean = cleanRootedPath(rooted);
  // Cleaning can drop the final slash, which tells a subtree from an exact path, so it is put
  // back: "/a//b/" ends as "/a/b/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& target) {
  w.header().set("Location", target);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  // The header fields are fixed along with the status, so both are set before this call.
  w.writeHeader(301);
  // The body is a courtesy beside Location: a client gone by now misses nothing.
  if (get) (void)w.write("<a href=\"" + escapeHtml(target) + "\">Moved Permanently</a>.\n\n");
}

void Router::handle(std::string pattern, Handler handler, RunsOn runsOn) {
  routes_.push_back({std::move(pattern), std::move(handler), runsOn});
}

bool Router::isRegistered(std::string_view pattern) const {
  for (const auto& route : routes_)
    if (route.pattern == pattern) return true;
  return false;
}

// An exact pattern wins at once; otherwise the longest subtree does: with "/a/" and "/a/b/"
// registered, "/a/b/c" goes to "/a/b/". Among duplicates the first registered wins.
const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    if (p == path) return &route;
    bool subtree = !p.empty() && p.back() == '/';
    if (subtree && path.starts_with(p) && (!best || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

bool Router::isRegisteredWithSlash(std::string_view path) const {
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    if (p.size() == path.size() + 1 && p.back() == '/' && p.compare(0, path.size(), path) == 0) return true;
  }
  return false;
}

std::optional<std::string> Router::redirectTarget(const Request& r) const {
  if (r.method == "CONNECT") return std::nullopt;
  auto to = [&r](const std::string& path) { return escapePath(path) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery); };
  // Nearly every path is clean already: decided without building a copy.
  if (isCleanPath(r.path)) {
    // "/a" is sent to "/a/" only if the subtree is registered and "/a" itself is not.
    if (r.path.back() == '/' || isRegistered(r.path) || !isRegisteredWithSlash(r.path)) return std::nullopt;
    return to(r.path + "/");
  }
  std::string clean = cleanPath(r.path);
  // Cleaning and the added slash are joined in one redirect: "//a" goes straight to "/a/", not by
  // way of "/a".
  if (!isRegistered(clean) && clean.back() != '/' && isRegisteredWithSlash(clean)) return to(clean + "/");
  if (clean != r.path) return to(clean);
  return std::nullopt;
}

int Router::choose(const Request& r) const {
  // The redirect is tested before matching, else a "/" route would swallow "/a" when only "/a/" is
  // meant to serve it.
  if (r.target == "*" || redirectTarget(r)) return Request::kTableAnswers;
  const Route* route = match(r.path);
  return route ? int(route - routes_.data()) : Request::kTableAnswers;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  int choice = r.routeChoice == Request::kNotChosen ? choose(r) : r.routeChoice;
  if (choice >= 0 && size_t(choice) < routes_.size()) {
    routes_[size_t(choice)].handler(w, r);
    return;
  }
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  // The stored choice is only a number, so the target is worked out again here.
  if (auto target = redirectTarget(r)) {
    redirect(w, r, *target);
    return;
  }
  writeError(w, "404 page not found", 404);
}

bool Router::runsInline(const Request& r) const {
  r.routeChoice = choose(r);
  if (r.routeChoice < 0) return true;
  RunsOn runsOn = routes_[size_t(r.routeChoice)].runsOn;
  if (runsOn == RunsOn::Loop) return true;
  return runsOn == RunsOn::LoopForReads && (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS");
}

// The prefix is cut off by length and not compared, so callers pass only paths below it. With
// prefix "/api/", "/api/x//y/" gives "x", "", "y", and "/api/" gives one empty segment.
std::vector<std::string> pathSegments(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.size() > prefix.size() ? path.substr(prefix.size()) : "";
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> segments;
  for (;;) {
    size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

void MethodRoutes::handle(std::string method, std::string_view pattern, Handler handler) {
  std::vector<std::string> segments = pathSegments(pattern, prefix_);
  bool anyTail = !segments.empty() && segments.back() == "*";
  if (anyTail) segments.pop_back();
  routes_.push_back({std::move(method), std::move(segments), anyTail, std::move(handler)});
}

bool MethodRoutes::fits(const Route& route, const std::vector<std::string>& segments, Params& params) const {
  if (segments.size() < route.segments.size() || (!route.anyTail && segments.size() != route.segments.size()))
    return false;
  // serve() reuses one list for all routes, and a failed fit may have left texts in it.
  params.clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    const std::string& got = segments[i];
    if (want.size() < 2 || want.front() != '{' || want.back() != '}') {
      if (got != want) return false;
      continue;
    }
    // Reserved words bar only a "{name}" in first place; a literal segment spelled the same still
    // matches above.
    bool reserved = i == 0 && std::find(reserved_.begin(), reserved_.end(), got) != reserved_.end();
    if (got.empty() || reserved) return false;
    params.push_back(got);
  }
  return true;
}

void MethodRoutes::serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segments = pathSegments(r.path, prefix_);
  Params params;
  bool pathFits = false;
  for (const Route& route : routes_) {
    if (!fits(route, segments, params)) continue;
    // Methods are compared exactly, letter case included.
    if (route.method == r.method) {
      route.handler(w, r, params);
      return;
    }
    // The search goes on, since a later route may fit the same path under this method; 405 is due
    // only when none does.
    pathFits = true;
  }
  if (pathFits) writeError(w, "Method not allowed", 405);
  else writeError(w, "Not found", 404);
}

std::string MethodRoutes::methods() const {
  // These views point into routes_, which doesn't change during the call.
  std::vector<std::string_view> seen;
  std::string list;
  for (const Route& route : routes_) {
    if (std::find(seen.begin(), seen.end(), route.method) != seen.end()) continue;
    seen.push_back(route.method);
    if (!list.empty()) list += ", ";
    list += route.method;
  }
  return list;
}

}  // namespace http
