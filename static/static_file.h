// The static file handler: files and directory listings under a root, with
// redirects, conditional requests, byte ranges and content types.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// `root` joined with a cleaned rooted name ("/a/b"); the result never
// leaves root.
std::string joinRoot(std::string_view root, std::string_view cleaned);

// Serves what the request's decoded path names under `root`. Every method is
// answered like GET.
Handler makeFileServer(std::string root);

// The same for `path` in place of the request's path (a route that serves a
// subtree passes the part below its prefix).
void serveFileTree(ResponseWriter& w, Request& r, const std::string& root, std::string_view path);

// The answer for the one file `name` inside `dir`, whatever the request's
// path (which must not hold a ".." segment): the file server's rules without
// the canonical-slash redirects.
void serveSingleFile(ResponseWriter& w, Request& r, const std::string& dir, const std::string& name);

}  // namespace http
