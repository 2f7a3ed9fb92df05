#include "http/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http/router.h"

namespace {

using namespace std::string_literals;

// The paths callers hand over are already percent-decoded: a "%2e" left in
// one came from "%252e" on the wire and is a name, not a dot.
TEST(CleanRootedPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"/a/", "/a"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"///a///b///", "/a/b"},
      {"/./a/.", "/a"},
      {"/a/b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/../..", "/"},
      {"../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b", "/a/..b"},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a/%2e/", "/a/%2e"},
      {"/%2F/x", "/%2F/x"},
      {"/a\0b/../c"s, "/c"},
      {"/\0/.."s, "/"},
      {"/a/\0"s, "/a/\0"s},
      {"/..\0/x"s, "/..\0/x"s},
      {"/\xc3\xa9/../\xc3\xbc", "/\xc3\xbc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::cleanRootedPath(in), out) << in;
}

// What the route table's cleanPath becomes on top of cleanRootedPath.
std::string cleanPathOnRooted(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') rooted += '/';
  rooted += path;
  std::string clean = http::cleanRootedPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// The route table's own cleaner and the file server's give the same answer
// for every path either is handed; random paths over the bytes that matter.
TEST(CleanRootedPath, AgreesWithTheRouteTablesCleaner) {
  const char alphabet[] = {'/', '/', '.', '.', 'a', 'b', '\0', '%', '2', 'e', '\\'};
  std::mt19937 random(20261231);
  std::uniform_int_distribution<size_t> length(0, 24), pick(0, sizeof alphabet - 1);
  for (int i = 0; i < 200000; ++i) {
    std::string path;
    for (size_t n = length(random); n > 0; --n) path += alphabet[pick(random)];
    ASSERT_EQ(http::cleanRootedPath(path), http::cleanSlashPath("/" + path)) << path;
    if (!path.empty() && path[0] == '/') {
      ASSERT_EQ(http::cleanRootedPath(path), http::cleanSlashPath(path)) << path;
    }
    ASSERT_EQ(cleanPathOnRooted(path), http::cleanPath(path)) << path;
  }
}

}  // namespace
