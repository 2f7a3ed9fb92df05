#include "http/url.h"

#include <gtest/gtest.h>

#include <string>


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

}  // namespace
