/*
 * Runs the front-end and results handlers on a small temporary tree and compares the status,
 * Location and body they send. The fixture builds the tree and both handlers anew for each test,
 * and requests go straight to a handler through `call`, with no router or socket between. The two
 * differ on a missing name: the front end answers with its index page, the results handler with
 * 404.
 */
#include "server/static_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/http/fake_writer.h"
#include "tests/support/temp_dir.h"

using testing_http::FakeWriter;
using testing_http::makeRequest;

namespace {

namespace fs = std::filesystem;

// Written to build/index.html and expected back wherever the fallback applies, so the body tells
// the app's page from other answers with status 200.
const std::string kIndex = "<!doctype html><title>app</title>";

class StaticRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, the directories below would be created relative to the working
    // directory.
    ASSERT_FALSE(tmp_.path().empty());
    top_ = tmp_.path();
    fs::create_directories(top_ / "build" / "assets");
    fs::create_directories(top_ / "results" / "simulation_3");
    // Each stream is a temporary, closed at the end of its statement, so the content is in the
    // file before a request reads it.
    std::ofstream(top_ / "build" / "index.html") << kIndex;
    std::ofstream(top_ / "build" / "assets" / "app.js") << "console.log(1)";
    std::ofstream(top_ / "results" / "simulation_3" / "run.mp4") << "frames";
    frontend_ = server::makeFrontendHandler((top_ / "build").string());
    results_ = server::makeResultsHandler((top_ / "results").string());
  }
  static FakeWriter call(const http::Handler& h, http::Request r) {
    FakeWriter w;
    h(w, r);
    return w;
  }

  // Declared first and so destroyed last, after the handlers that serve from its tree.
  testsupport::TempDir tmp_;
  fs::path top_;
  http::Handler frontend_;
  http::Handler results_;
};

TEST_F(StaticRoutes, FrontendFallback) {
  struct Case {
    const char* path;
    int status;
    const char* location;
    std::string body;
  };
  // A path ending in /index.html is redirected to "./" even where no such directory exists:
  // /some/page/index.html leads to /some/page/, which then gets the app's page. Locations are
  // relative, so "assets/" sent for /assets resolves to /assets/. That directory exists but has no
  // index.html, so it is listed instead of falling back.
  const Case cases[] = {
      {"/", 200, "", kIndex},                          // the root directory's index.html
      {"/index.html", 301, "./", ""},
      {"/some/page", 200, "", kIndex},                 // no such file: the app's page
      {"/some/page/", 200, "", kIndex},
      {"/some/page/index.html", 301, "./", ""},
      {"/index.html/x", 404, "", "404 page not found\n"},  // through a plain file: not the page
      {"/assets/app.js", 200, "", "console.log(1)"},
      {"/assets", 301, "assets/", ""},
      {"/assets/", 200, "", "<pre>\n<a href=\"app.js\">app.js</a>\n</pre>\n"},
      {"/assets/missing.js", 200, "", kIndex},
      {"/api/other", 200, "", kIndex},
  };
  for (const Case& c : cases) {
    FakeWriter w = call(frontend_, makeRequest("GET", c.path));
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.sentHeader("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_FALSE(w.hasSentHeader("Access-Control-Allow-Origin")) << c.path;
  }
  // The fallback page carries the headers of a file served under its own name, though /some/page
  // has no extension to take a type from.
  FakeWriter page = call(frontend_, makeRequest("GET", "/some/page"));
  EXPECT_EQ(page.sentHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.sentHeader("Accept-Ranges"), "bytes");
  EXPECT_FALSE(page.sentHeader("Last-Modified").empty());
}

// Only a missing name falls back; a ".." next to a backslash is refused.
TEST_F(StaticRoutes, FrontendFallbackRefusesDotDot) {
  // The path is /a\..\b: split at slashes alone it is one odd name, not a "..", and would
  // otherwise get the app's page as a missing file.
  FakeWriter w = call(frontend_, makeRequest("GET", "/a\\..\\b"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "invalid URL path\n");
}

TEST_F(StaticRoutes, FrontendUnreadableIsForbiddenNotIndex) {
  // Permission bits don't hold root back, so the expected 403 would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::create_directory(top_ / "build" / "private");
  std::ofstream(top_ / "build" / "private" / "x") << "x";
  fs::permissions(top_ / "build" / "private", fs::perms::none);
  FakeWriter inside = call(frontend_, makeRequest("GET", "/private/x"));
  FakeWriter dir = call(frontend_, makeRequest("GET", "/private/"));
  // Restored before the checks, because a directory without permissions can't be listed or emptied
  // by an ordinary owner.
  fs::permissions(top_ / "build" / "private", fs::perms::owner_all);
  EXPECT_EQ(inside.status(), 403);
  EXPECT_EQ(dir.status(), 403);
}

// The page to fall back on is missing too, so the fallback must end in 404. Making the handler
// still works; the missing root shows only per request.
TEST_F(StaticRoutes, MissingFrontendRoot) {
  http::Handler h = server::makeFrontendHandler((top_ / "no-build").string());
  for (const char* path : {"/", "/some/page", "/assets/app.js"}) {
    FakeWriter w = call(h, makeRequest("GET", path));
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }
}

TEST_F(StaticRoutes, ResultsPrefixStripping) {
  struct Case {
    const char* path;
    const char* rawPath;
    const char* query;
    int status;
    const char* location;
    const char* body;
  };
  // The prefix includes its closing slash, so /results alone is 404. A raw path, when set, must
  // carry the prefix as well: /other/... fails though the decoded path matches. A redirect keeps
  // the query, giving simulation_3/?x=1, and a file asked for with a closing slash goes to
  // ../run.mp4, which resolves to the file itself.
  const Case cases[] = {
      {"/results/simulation_3/run.mp4", "", "", 200, "", "frames"},
      {"/results/", "", "", 200, "", "<pre>\n<a href=\"simulation_3/\">simulation_3/</a>\n</pre>\n"},
      {"/results/simulation_3", "", "", 301, "simulation_3/", ""},
      {"/results/simulation_3", "", "x=1", 301, "simulation_3/?x=1", ""},
      {"/results/simulation_3/run.mp4/", "", "", 301, "../run.mp4", ""},
      {"/results/simulation_3/index.html", "", "", 301, "./", ""},
      {"/results/simulation_3/missing.mp4", "", "", 404, "", "404 page not found\n"},
      {"/results/simulation_3/run.mp4", "/results/simulation_3/run%2Emp4", "", 200, "", "frames"},
      {"/results/simulation_3/run.mp4", "/other/simulation_3/run.mp4", "", 404, "", "404 page not found\n"},
      {"/elsewhere/run.mp4", "", "", 404, "", "404 page not found\n"},
      {"/results", "", "", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::Request r = makeRequest("GET", c.path, c.query);
    r.rawPath = c.rawPath;
    http::Request before = r;
    FakeWriter w = call(results_, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.sentHeader("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(r.path, before.path) << "the caller's request is left unchanged";
    EXPECT_EQ(r.rawPath, before.rawPath);
  }
}

// Even /results/, which is a listing when the directory exists, is 404 without it.
TEST_F(StaticRoutes, MissingResultsRoot) {
  http::Handler h = server::makeResultsHandler((top_ / "no-results").string());
  for (const char* path : {"/results/", "/results/simulation_3/run.mp4"}) {
    FakeWriter w = call(h, makeRequest("GET", path));
    EXPECT_EQ(w.status(), 404) << path;
  }
}

}  // namespace
