/*
 * Checks the way from a request target to the handler that answers it: decoding and escaping, path
 * cleaning, the choice of route by path, and the choice by method and pattern below one prefix.
 * The routing tests register handlers that only write their name and what they were given into a
 * shared string. An empty string after serve() therefore means the router answered by itself, and
 * the outcome is read from the fake writer instead. Each table row clears that string and takes a
 * fresh writer, so no row sees the answer of another.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"
#include "tests/http/fake_writer.h"

namespace {

TEST(CleanPath, Table) {
  // A trailing slash survives cleaning, but a final ".." leaves none: "/a/b/../" gives "/a/" and
  // "/a/b/.." gives "/a". Going up stops at the root. Only whole segments of one or two dots are
  // special, and a backslash is an ordinary character.
  struct Case { const char* in; const char* out; } cases[] = {
      {"", "/"},           {"a/b", "/a/b"},         {"/a//b", "/a/b"},      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},   {"/../../x", "/x"},      {"/..", "/"},           {"/./", "/"},
      {"//", "/"},         {"/a/b/..", "/a"},       {"/a/b/../", "/a/"},    {"/results//", "/results/"},
      {"/.../x", "/.../x"}, {"/a/..b/c", "/a/..b/c"}, {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
    // The shortcut for paths that need no cleaning agrees with the cleaning.
    EXPECT_EQ(http::isCleanPath(c.in), c.out == std::string(c.in)) << c.in;
  }
  // Dots inside a longer name do not count, and "%2e%2e" is clean because nothing is decoded at
  // this stage.
  for (const char* clean : {"/", "/a", "/a/", "/results/x.txt", "/a/..b/.c/", "/%2e%2e"})
    EXPECT_TRUE(http::isCleanPath(clean)) << clean;
}

// The table's answers for clean and unclean paths, the same whether serve()
// runs alone or after runsInline() has chosen the route (as the connection
// does), together with where each request runs.
TEST(Router, ChoosesOnceAndServesTheSameAsAlone) {
  http::Router mux;
  std::string answered;
  // The name is copied into the handler because the parameter is gone by the time the handler
  // runs; answered is held by reference and must outlive the router's use of it.
  auto named = [&answered](std::string name) {
    return [&answered, name](http::ResponseWriter&, http::Request& r) { answered = name + " " + r.path; };
  };
  mux.handle("/api/list", named("list"), http::RunsOn::LoopForReads);
  mux.handle("/api/items/", named("items"), http::RunsOn::LoopForReads);
  // Without a RunsOn argument the route stays off the loop, even for a GET.
  mux.handle("/api/create", named("create"));
  mux.handle("/results/", named("results"), http::RunsOn::Loop);
  // Catches what no longer pattern takes. "/api/create" has no trailing slash and matches only
  // itself, so "/api/create/" ends up here.
  mux.handle("/", named("front"), http::RunsOn::Loop);
  // The outcome is the handler's name and path, or the status and Location of a redirect.
  // "/results//a b" is cleaned first and then escaped, giving "/results/a%20b", and the query is
  // carried over as sent. CONNECT is served with its path uncleaned. On a LoopForReads route GET
  // and OPTIONS run inline, POST and PUT do not.
  struct Case { const char* method; const char* path; const char* query; const char* outcome; bool inline_; } cases[] = {
      {"GET", "/results/a.txt", "", "results /results/a.txt", true},
      {"GET", "/results/", "", "results /results/", true},
      {"GET", "/results", "", "301 /results/", true},
      {"GET", "/results", "q=1", "301 /results/?q=1", true},
      {"GET", "/results//a b", "", "301 /results/a%20b", true},
      {"HEAD", "/results/x/../y", "k", "301 /results/y?k", true},
      {"GET", "/api/items", "", "301 /api/items/", true},
      {"GET", "/api/list", "", "list /api/list", true},
      {"POST", "/api/list", "", "list /api/list", false},
      {"OPTIONS", "/api/items/7", "", "items /api/items/7", true},
      {"PUT", "/api/items/7", "", "items /api/items/7", false},
      {"GET", "/api/create", "", "create /api/create", false},
      {"POST", "/api/create/", "", "front /api/create/", true},
      {"GET", "/other/./x", "", "301 /other/x", true},
      {"CONNECT", "/results//x", "", "results /results//x", true},
  };
  for (const auto& c : cases) {
    // The same request object goes through both calls, so a route chosen by runsInline() must lead
    // serve() to the same outcome as a fresh choice.
    for (bool choseFirst : {false, true}) {
      answered.clear();
      testing_http::FakeWriter w;
      http::Request r = testing_http::makeRequest(c.method, c.path, c.query);
      if (choseFirst) {
        EXPECT_EQ(mux.runsInline(r), c.inline_) << c.method << " " << c.path;
      }
      mux.serve(w, r);
      std::string outcome = answered.empty() ? std::to_string(w.status()) + " " + w.sentHeader("Location") : answered;
      EXPECT_EQ(outcome, c.outcome) << c.method << " " << c.path << (choseFirst ? " after runsInline" : "");
    }
  }
}

TEST(Url, TargetsDecodeAndKeepTheirRawFormOnlyWhenItDiffers) {
  auto t = http::parseTarget("/results/a%20b?x=1;y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/results/a b");
  // Escaping "/results/a b" again yields the path as sent, so the raw form adds nothing. "%2F"
  // below differs, since its decoded slash would be escaped as a plain "/", and so does "%41",
  // which would come back as "A".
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
  // The length is needed because the literal holds a NUL: 4 + 1 + 4 = 9 bytes, where a plain C
  // string would end after "/nul".
  EXPECT_EQ(t->path, std::string("/nul\0byte", 9));
  for (const char* bad : {"/a%zz", "/a%2", "/a%", "nonsense"}) EXPECT_FALSE(http::parseTarget(bad)) << bad;
}

TEST(Url, EscapePathKeepsThePathSet) {
  EXPECT_EQ(http::escapePath("a b/c:d;e=f@g$h&i+j,k~l-m_n.o"), "a%20b/c:d;e=f@g$h&i+j,k~l-m_n.o");
  // Bytes outside printable ASCII are escaped one by one, with upper-case hex digits.
  EXPECT_EQ(http::escapePath("<?#%\x7f\xff"), "%3C%3F%23%25%7F%FF");
  EXPECT_EQ(http::escapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// A table shaped like the item routes: which route answers, with which
// parameter, or which refusal.
TEST(MethodRoutes, PicksByMethodAndPatternElseRefuses) {
  http::MethodRoutes routes("/api/items/");
  std::string answered;
  auto named = [&](std::string name) {
    return [&answered, name](http::ResponseWriter&, http::Request&, const http::MethodRoutes::Params& p) {
      // A route without a placeholder passes no parameters, so p[0] may be read only after the
      // check.
      answered = name + "(" + (p.empty() ? "" : p[0]) + ")";
    };
  };
  // A reserved word is refused as an id with 404 for GET and DELETE alike; the match is on exact
  // case, so "Create" is still an id.
  routes.reserve("create");
  // The final "*" also matches nothing at all, so this route takes "/api/items/7" as well as
  // anything below it.
  routes.handle("GET", "/api/items/{id}/*", named("details"));
  routes.handle("PUT", "/api/items/{id}/time/*", named("time"));
  routes.handle("DELETE", "/api/items/{id}", named("delete"));
  routes.handle("POST", "/api/items/rescan", named("rescanAll"));
  // A missing or reserved first segment gives 404; any other path that no route takes with that
  // method gives 405, even where the method has routes, as with DELETE on "7/x". Methods match by
  // exact case, and HEAD does not fall back to GET.
  struct Case { const char* method; const char* path; const char* outcome; } cases[] = {
      {"GET", "/api/items/7", "details(7)"},
      {"GET", "/api/items/7/", "details(7)"},
      {"GET", "/api/items/7/time/whatever", "details(7)"},
      {"PUT", "/api/items/7/time", "time(7)"},
      {"PUT", "/api/items/7/time/extra/more", "time(7)"},
      {"DELETE", "/api/items/7/", "delete(7)"},
      {"POST", "/api/items/rescan/", "rescanAll()"},
      // A literal segment is no parameter of another route: "rescan" is an id here.
      {"GET", "/api/items/rescan", "details(rescan)"},
      // Uncleaned paths (a CONNECT is handed over as sent) lose their outer slashes only.
      {"CONNECT", "/api/items//7", "405 Method not allowed\n"},
      {"DELETE", "/api/items//7//", "delete(7)"},
      {"DELETE", "/api/items/7/x", "405 Method not allowed\n"},
      {"POST", "/api/items/7/time", "405 Method not allowed\n"},
      {"get", "/api/items/7", "405 Method not allowed\n"},
      {"HEAD", "/api/items/7", "405 Method not allowed\n"},
      {"GET", "/api/items/", "404 Not found\n"},
      {"DELETE", "/api/items/create", "404 Not found\n"},
      {"GET", "/api/items/create/x", "404 Not found\n"},
      // Only the first segment is kept from reserved words.
      {"GET", "/api/items/Create", "details(Create)"},
      {"PUT", "/api/items/7/create", "405 Method not allowed\n"},
  };
  for (const auto& c : cases) {
    answered.clear();
    testing_http::FakeWriter w;
    http::Request r = testing_http::makeRequest(c.method, c.path);
    routes.serve(w, r);
    std::string outcome = answered.empty() ? std::to_string(w.status()) + " " + w.body : answered;
    EXPECT_EQ(outcome, c.outcome) << c.method << " " << c.path;
  }
  // The methods are listed in the order their routes were added, not sorted.
  EXPECT_EQ(routes.methods(), "GET, PUT, DELETE, POST");
}

}  // namespace
