/*
 * Builds a directory page in two steps: readDirEntries fetches the entries, then listingBody sorts
 * them and turns each into a link through linkTarget.
 */
#include "static/listing.h"

#include <algorithm>

#include "http/url.h"
#include "sys/error_text.h"

namespace http {

base::Result<std::vector<sys::DirEntry>> readDirEntries(int dirFd, const std::string& path) {
  base::Result<std::vector<sys::DirEntry>> entries = sys::listOpenDir(dirFd, path);
  if (!entries) return base::fail(sys::fsErrorText("readdirent", path, entries.code()), entries.code());
  return entries;
}

std::string linkTarget(std::string_view name) {
  size_t slash = name.find('/');
  // Without a slash, find gives npos and substr keeps the whole name: "a:b" gets "./", but "a/b:c"
  // doesn't.
  std::string prefix = name.substr(0, slash).find(':') != std::string_view::npos ? "./" : "";
  return prefix + escapePath(name);
}

std::string listingBody(std::vector<sys::DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const sys::DirEntry& e : entries) {
    // The slash is added before escaping, so both the link and its text mark a directory.
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"" + linkTarget(name) + "\">" + escapeHtml(name) + "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace http
