#include "http/router.h"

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
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& target) {
  w.header().set("Location", target);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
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

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    if (p == path) return &route;
    bool subtree = !p.empty() && p.back() == '/';
    if (subtree && path.substr(0, p.size()) == p && (!best || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

std::optional<std::string> Router::redirectTarget(const Request& r) const {
  if (r.method == "CONNECT") return std::nullopt;
  std::string clean = cleanPath(r.path);
  std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  if (!isRegistered(clean) && clean.back() != '/' && isRegistered(clean + "/")) return escapePath(clean + "/") + query;
  if (clean != r.path) return escapePath(clean) + query;
  return std::nullopt;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (auto target = redirectTarget(r)) {
    redirect(w, r, *target);
    return;
  }
  const Route* route = match(r.path);
  if (!route) {
    writeError(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

bool Router::runsInline(const Request& r) const {
  if (r.target == "*" || redirectTarget(r)) return true;
  const Route* route = match(r.path);
  if (!route || route->runsOn == RunsOn::Loop) return true;
  return route->runsOn == RunsOn::LoopForReads && (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS");
}

}  // namespace http
