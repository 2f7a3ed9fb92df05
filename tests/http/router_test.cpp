#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace {

TEST(CleanPath, Table) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"", "/"},           {"a/b", "/a/b"},         {"/a//b", "/a/b"},      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},   {"/../../x", "/x"},      {"/..", "/"},           {"/./", "/"},
      {"//", "/"},         {"/a/b/..", "/a"},       {"/a/b/../", "/a/"},    {"/results//", "/results/"},
      {"/.../x", "/.../x"}, {"/a/..b/c", "/a/..b/c"}, {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

TEST(Url, TargetsDecodeAndKeepTheirRawFormOnlyWhenItDiffers) {
  auto t = http::parseTarget("/results/a%20b?x=1;y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/results/a b");
  EXPECT_EQ(t->rawPath, "");
  EXPECT_EQ(t->rawQuery, "x=1;y");
  t = http::parseTarget("/results/a%2Fb");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/results/a/b");
  EXPECT_EQ(t->rawPath, "/results/a%2Fb");
  t = http::parseTarget("http://host:1/p%41?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/pA");
  EXPECT_EQ(t->rawPath, "/p%41");
  t = http::parseTarget("/nul%00byte");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, std::string("/nul\0byte", 9));
  for (const char* bad : {"/a%zz", "/a%2", "/a%", "nonsense"}) EXPECT_FALSE(http::parseTarget(bad)) << bad;
}

TEST(Url, EscapePathKeepsThePathSet) {
  EXPECT_EQ(http::escapePath("a b/c:d;e=f@g$h&i+j,k~l-m_n.o"), "a%20b/c:d;e=f@g$h&i+j,k~l-m_n.o");
  EXPECT_EQ(http::escapePath("<?#%\x7f\xff"), "%3C%3F%23%25%7F%FF");
  EXPECT_EQ(http::escapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
