/*
 * Runs the static file handler against a real directory tree and checks the status, headers and
 * body it answers with. The fixture builds the tree in a scratch directory, pins the modification
 * times that date tests depend on, and creates the handler last. Requests then go straight to the
 * handler with a FakeWriter that records the answer, so no socket is involved. GoogleTest makes a
 * new fixture for each test, which lets a test add or lock files without affecting the others. The
 * last test calls the single-file entry point directly instead of the handler.
 */
#include "static/static_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "static/http_date.h"
#include "tests/http/fake_writer.h"
#include "tests/support/temp_dir.h"

using testing_http::FakeWriter;
using testing_http::makeRequest;
using testsupport::writeFile;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int64_t kMtime = 1699177287;  // Sun, 05 Nov 2023 09:41:27 GMT
// The same instant as kMtime in HTTP date form; change the two together, or the header and
// conditional checks stop agreeing.
const std::string kLastModified = "Sun, 05 Nov 2023 09:41:27 GMT";

// Half a second past kMtime, so comparisons must cut to whole seconds.
void setMtime(const fs::path& p, int64_t sec, long nsec = 500000000) {
  // Access and modification time get the same value. With the default fraction the file is at
  // 1699177287.5, so an If-Modified-Since of ...287 would look older than the file unless the half
  // second is dropped.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A fatal assertion needs a function returning void, and it leaves only this helper: SetUp
  // carries on after a failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The byte at offset i is 'a' + i % 26, so a slice taken from the wrong offset shows up: offset
// 900 gives 'q' and offset 990 gives 'c'.
std::string thousandBytes() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Members are destroyed in reverse order, so the handler goes before tmp_ removes the tree it
// serves.
class StaticFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir leaves its path empty when it can't make the directory. Going on would then write
    // the files below relative to the working directory.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    writeFile(root_ / "thousand", thousandBytes());
    fs::create_directories(root_ / "sim" / "sub dir");
    writeFile(root_ / "sim" / "run.mp4", "not really a video");
    fs::create_directories(root_ / "with_index");
    writeFile(root_ / "with_index" / "index.html", "<p>index</p>");
    fs::create_directories(root_ / "index_is_dir" / "index.html" / "inner");
    writeFile(root_ / "mystery.qqqzz", "just some words\n");
    // The literal is split because "\x18f" would be read as one longer hex escape. The s suffix
    // keeps the embedded NULs, which a plain C string would end at. 24 bytes of header and 64 of
    // padding make 88.
    writeFile(root_ / "video", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41"s + std::string(64, '\x00'));
    writeFile(root_ / "epoch", "old");
    // The link points to itself, so opening it fails with too many levels of symbolic links rather
    // than with a missing file.
    fs::create_symlink("loop", root_ / "loop");
    // A FIFO can be opened and read but not seeked. No writer ever opens it, so a server that
    // waited for one would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
    setMtime(root_ / "thousand", kMtime);
    setMtime(root_ / "epoch", 0, 0);
    // This has to follow the creation of run.mp4 and "sub dir", since adding an entry to a
    // directory updates the directory's own modification time.
    setMtime(root_ / "sim", kMtime);
    server_ = http::makeFileServer(root_.string());
  }
  // Builds a request, runs the handler to completion and returns the recorded answer. The path is
  // a std::string so that it can carry a NUL byte.
  FakeWriter get(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> headers = {},
                 const std::string& method = "GET", const std::string& query = "") {
    http::Request r = makeRequest(method, path, query);
    for (const auto& [name, value] : headers) r.headers.add(name, value);
    FakeWriter w;
    server_(w, r);
    return w;
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  http::Handler server_;
};

TEST_F(StaticFile, WholeFile) {
  FakeWriter w = get("/thousand");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, thousandBytes());
  EXPECT_EQ(w.sentHeader("Content-Length"), "1000");
  EXPECT_EQ(w.sentHeader("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sentHeader("Last-Modified"), kLastModified);
  EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8");
  // Because no ETag is sent, a concrete tag in If-Match, If-None-Match or If-Range never matches
  // this server's files; the conditional tests below depend on that.
  EXPECT_FALSE(w.hasSentHeader("ETag"));
  EXPECT_FALSE(w.hasSentHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(w.hasSentHeader("Cache-Control"));
}

// Every method is answered like GET, ranges included; HEAD gets GET's headers.
TEST_F(StaticFile, MethodsAnswerLikeGet) {
  // The GET answer is the reference for the other methods. The body is left out of the comparison;
  // status and headers are what must agree.
  FakeWriter get206 = get("/thousand", {{"Range", "bytes=0-9"}});
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "PATCH", "get"}) {
    FakeWriter w = get("/thousand", {{"Range", "bytes=0-9"}}, method);
    EXPECT_EQ(w.status(), 206) << method;
    for (const char* h : {"Content-Length", "Content-Range", "Content-Type", "Last-Modified", "Accept-Ranges"}) {
      EXPECT_EQ(w.sentHeader(h), get206.sentHeader(h)) << method << " " << h;
    }
  }
}

TEST_F(StaticFile, LocalRedirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Locations are relative, so they hold wherever the handler is mounted. A client at /sim
  // resolves "sim/" to /sim/, and one at /sim/run.mp4/ resolves "../run.mp4" to /sim/run.mp4. The
  // query has to survive the redirect.
  const Case cases[] = {
      {"/sim", "", "sim/"},
      {"/sim", "x=1&y=2", "sim/?x=1&y=2"},
      {"sim", "", "sim/"},  // the path gets its "/" first
      {"/sim/sub dir", "", "sub dir/"},
      {"/sim/run.mp4/", "", "../run.mp4"},
      {"/sim/run.mp4/", "t=3", "../run.mp4?t=3"},
      {"/sim/index.html", "", "./"},            // before any open: the file doesn't exist
      {"/with_index/index.html", "a=b", "./?a=b"},
      {"/index.html", "", "./"},
      {"/missing/deeper/index.html", "", "./"},
  };
  for (const Case& c : cases) {
    FakeWriter w = get(c.path, {}, "GET", c.query);
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.sentHeader("Location"), c.location) << c.path;
    EXPECT_FALSE(w.hasSentHeader("Content-Type")) << c.path;
    EXPECT_EQ(w.body, "") << c.path;
  }
}

TEST_F(StaticFile, OpenFailures) {
  // Paths are std::string with the s suffix so that the one with a NUL isn't cut short to "/thou".
  // The 300-letter name is over the usual 255-byte limit for one component, so it fails as too
  // long, which counts as a server error and not as a missing file.
  const std::pair<std::string, std::pair<int, const char*>> cases[] = {
      {"/missing.mp4", {404, "404 page not found\n"}},
      {"/sim/missing.mp4", {404, "404 page not found\n"}},
      {"/thousand/x", {404, "404 page not found\n"}},      // a component is a plain file
      {"/thou\0sand"s, {404, "404 page not found\n"}},    // NUL never reaches the OS
      {"/../../../etc/passwd", {404, "404 page not found\n"}},  // cleaned under the root
      {"/loop", {500, "500 Internal Server Error\n"}},
      {"/" + std::string(300, 'n'), {500, "500 Internal Server Error\n"}},
  };
  for (const auto& [path, want] : cases) {
    FakeWriter w = get(path);
    EXPECT_EQ(w.status(), want.first) << path;
    EXPECT_EQ(w.body, want.second) << path;
    EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(w.sentHeader("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(StaticFile, UnreadableFileIsForbidden) {
  // Root passes permission checks, so the open would succeed and the 403 would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile(root_ / "secret", "x");
  fs::permissions(root_ / "secret", fs::perms::none);
  FakeWriter w = get("/secret");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
}

TEST_F(StaticFile, Ranges) {
  const std::string all = thousandBytes();
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  };
  // Ends are inclusive, and one past the file is clipped: 995-2000 becomes 995-999. A start past
  // the end gives 416 with the file's size, while a malformed range gives 416 without a
  // Content-Range. Two ranges that together ask for 2000 bytes of this 1000-byte file, or an empty
  // list, get the whole file with 200.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", all.substr(0, 100)},
      {"bytes=-100", 206, "bytes 900-999/1000", all.substr(900)},
      {"bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
      {"bytes=995-2000", 206, "bytes 995-999/1000", all.substr(995)},
      {"bytes=2000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"items=0-9", 416, "", "invalid range\n"},
      {"bytes=9-0", 416, "", "invalid range\n"},
      {"bytes=0-999,0-999", 200, "", all},
      {"bytes=", 200, "", all},
  };
  for (const Case& c : cases) {
    FakeWriter w = get("/thousand", {{"Range", c.range}});
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.sentHeader("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(w.sentHeader("Accept-Ranges"), "bytes") << c.range;
    } else {
      EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
  }
}

TEST_F(StaticFile, MultipartRanges) {
  const std::string all = thousandBytes();
  FakeWriter w = get("/thousand", {{"Range", "bytes=0-99,50-150"}});
  ASSERT_EQ(w.status(), 206);
  std::smatch m;
  std::string type = w.sentHeader("Content-Type");
  // The match results point into type, so type must stay alive and unchanged until the boundary is
  // copied out into b.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
  const std::string b = m[1];
  // The body is rebuilt byte for byte, including the line break before the first boundary. The
  // ranges overlap and are still sent as asked, not merged. 50-150 includes both ends, hence 101
  // bytes.
  const std::string expected = "\r\n--" + b + "\r\nContent-Range: bytes 0-99/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                               all.substr(0, 100) + "\r\n--" + b +
                               "\r\nContent-Range: bytes 50-150/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                               all.substr(50, 101) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, expected);
  EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(w.hasSentHeader("Content-Range"));
  // One call per part: file bytes go out through the writer's send-file path, separately from the
  // part headers.
  EXPECT_EQ(w.sendFileCalls, 2);

  // Two ranges are needed here, since a single one is answered without multipart and so has no
  // boundary to compare.
  FakeWriter again = get("/thousand", {{"Range", "bytes=0-0,2-2"}});
  EXPECT_NE(again.sentHeader("Content-Type"), type);  // a fresh boundary each time
}

TEST_F(StaticFile, ConditionalRequests) {
  // One second either side of the file's time, the smallest step an HTTP date can express.
  const std::string before = http::formatHttpDate(kMtime - 1);
  const std::string after = http::formatHttpDate(kMtime + 1);
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
  };
  // The order of the tests matters as much as their results. If-Match is decided first and
  // overrides If-Unmodified-Since; If-None-Match comes next and, when present, makes
  // If-Modified-Since irrelevant. So "abc" with an equal date gives 200, though the date alone
  // would give 304. A "*" counts even after other tags in the list.
  const Case cases[] = {
      {"GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"HEAD", {{"If-Modified-Since", kLastModified}}, 304},
      {"GET", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "Sunday, 05-Nov-23 09:41:27 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Sun Nov  5 09:41:27 2023"}}, 304},
      {"GET", {{"If-Modified-Since", "garbage"}}, 200},
      {"POST", {{"If-Modified-Since", kLastModified}}, 200},  // only GET and HEAD
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}}, 200},
      {"GET", {{"If-None-Match", "\"abc\", *"}}, 304},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "W/\"abc\", *"}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"PUT", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"GET", {{"If-Unmodified-Since", "garbage"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},  // If-Match wins
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},      // If-Match first
      {"GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, 412},
  };
  for (const Case& c : cases) {
    http::Request r = makeRequest(c.method, "/thousand");
    std::string label = c.method;
    for (const auto& [name, value] : c.headers) {
      r.headers.add(name, value);
      label += std::string(" ") + name + ": " + value;
    }
    FakeWriter w;
    server_(w, r);
    EXPECT_EQ(w.status(), c.status) << label;
    // These answers carry no body and no headers describing one, yet keep Last-Modified so the
    // client can still learn the file's date.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "") << label;
      EXPECT_FALSE(w.hasSentHeader("Content-Type")) << label;
      EXPECT_FALSE(w.hasSentHeader("Content-Length")) << label;
      EXPECT_EQ(w.sentHeader("Last-Modified"), kLastModified) << label;
    } else {
      EXPECT_EQ(w.body.size(), 1000u) << label;
    }
  }
}

TEST_F(StaticFile, IfRange) {
  struct Case {
    const char* method;
    std::string ifRange;
    int status;
  };
  // A failed If-Range isn't an error: the Range is ignored and the whole file is sent. A later
  // date fails too, unlike with If-Modified-Since, where it counts as not modified.
  const Case cases[] = {
      {"GET", kLastModified, 206},
      {"GET", http::formatHttpDate(kMtime - 1), 200},
      {"GET", http::formatHttpDate(kMtime + 1), 200},  // only an equal date passes
      {"GET", "\"etag\"", 200},
      {"GET", "W/\"etag\"", 200},
      {"GET", "garbage", 200},
      {"POST", "garbage", 206},  // If-Range only counts for GET and HEAD
  };
  for (const Case& c : cases) {
    FakeWriter w = get("/thousand", {{"Range", "bytes=0-9"}, {"If-Range", c.ifRange}}, c.method);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.ifRange;
    EXPECT_EQ(w.body.size(), c.status == 206 ? 10u : 1000u) << c.ifRange;
  }
}

// A modification time of exactly 1970-01-01T00:00:00Z is "unknown": no
// Last-Modified, and no date test applies.
TEST_F(StaticFile, ZeroModTime) {
  FakeWriter plain = get("/epoch");
  EXPECT_EQ(plain.status(), 200);
  EXPECT_FALSE(plain.hasSentHeader("Last-Modified"));
  // The file is far older than this date, so an applied date test would answer 304. The 200 shows
  // it was skipped.
  EXPECT_EQ(get("/epoch", {{"If-Modified-Since", kLastModified}}).status(), 200);
  EXPECT_EQ(get("/epoch", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status(), 200);
  // The date equals the file's time, which for any other file would allow the range and give 206
  // with one byte. Here the whole file must come back.
  FakeWriter ranged = get("/epoch", {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(ranged.status(), 200);
  EXPECT_EQ(ranged.body, "old");
}

TEST_F(StaticFile, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/mystery.qqqzz", "text/plain; charset=utf-8"},  // unknown extension: sniffed
      {"/video", "video/mp4"},
      {"/with_index/", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    FakeWriter w = get(path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.sentHeader("Content-Type"), type) << path;
  }
  // Sniffing reads the start; the body must still be the whole file.
  FakeWriter v = get("/video");
  // 24 header bytes plus 64 of padding; a smaller count would mean the sniffed bytes were not sent
  // again.
  EXPECT_EQ(v.body.size(), 88u);
}

TEST_F(StaticFile, UnseekableFileAfterSniffing) {
  // The name has no extension, so the type has to come from reading the content, and a pipe can't
  // be rewound afterwards.
  FakeWriter w = get("/pipe");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "seeker can't seek\n");
}

TEST_F(StaticFile, DirectoryListing) {
  FakeWriter w = get("/sim/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sentHeader("Last-Modified"), kLastModified);
  // Entries are sorted by name and directories get a trailing slash. The space is escaped in the
  // link but left as it is in the visible text.
  EXPECT_EQ(w.body, "<pre>\n<a href=\"run.mp4\">run.mp4</a>\n<a href=\"sub%20dir/\">sub dir/</a>\n</pre>\n");
  EXPECT_FALSE(w.hasSentHeader("Accept-Ranges"));

  FakeWriter notModified = get("/sim/", {{"If-Modified-Since", kLastModified}});
  EXPECT_EQ(notModified.status(), 304);
  EXPECT_EQ(notModified.body, "");
  // The listing's date is the directory's own modification time, set in SetUp, and follows the
  // same whole-second rule as files. A POST skips the test, as it does for files.
  EXPECT_EQ(get("/sim/", {{"If-Modified-Since", http::formatHttpDate(kMtime - 1)}}).status(), 200);
  EXPECT_EQ(get("/sim/", {{"If-Modified-Since", kLastModified}}, "POST").status(), 200);
}

TEST_F(StaticFile, RootListingAndIndexPages) {
  FakeWriter root = get("/");
  EXPECT_EQ(root.status(), 200);
  // Checks just two neighbouring entries, so a new fixture file breaks this only if its name sorts
  // between "sim" and "thousand".
  EXPECT_NE(root.body.find("<a href=\"sim/\">sim/</a>\n<a href=\"thousand\">thousand</a>\n"), std::string::npos)
      << root.body;
  FakeWriter empty = get("");  // the stripped results prefix leaves nothing
  EXPECT_EQ(empty.body, root.body);

  FakeWriter index = get("/with_index/");
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.sentHeader("Content-Length"), "12");

  // An "index.html" that is itself a directory: its listing is answered.
  FakeWriter dirIndex = get("/index_is_dir/");
  EXPECT_EQ(dirIndex.status(), 200);
  EXPECT_EQ(dirIndex.body, "<pre>\n<a href=\"inner/\">inner/</a>\n</pre>\n");
}

TEST_F(StaticFile, UnreadableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::create_directory(root_ / "closed");
  fs::permissions(root_ / "closed", fs::perms::none);
  FakeWriter w = get("/closed/");
  // Access is given back before the checks, so the directory is usable again whatever they find.
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
}

TEST_F(StaticFile, SingleFileAnswer) {
  struct Case {
    std::string path;
    int status;
    const char* location;
  };
  // The request path never selects the file, but it is still checked. A component that is exactly
  // ".." is refused, with either slash or backslash as separator, while "a..b" and "c.." merely
  // contain dots and pass. A path ending in /index.html is redirected as in the handler.
  const Case cases[] = {
      {"/", 200, ""},
      {"/some/page", 200, ""},
      {"/some/page/", 200, ""},  // no canonical-slash step
      {"/some/page/index.html", 301, "./"},
      {"/a\\..\\b", 400, ""},
      {"/a/..\\b", 400, ""},
      {"/..", 400, ""},
      {"/a..b/c..", 200, ""},
  };
  for (const Case& c : cases) {
    http::Request r = makeRequest("GET", c.path);
    FakeWriter w;
    http::serveSingleFile(w, r, (root_ / "with_index").string() + "/", "index.html");
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.sentHeader("Location"), c.location) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(w.body, "<p>index</p>") << c.path;
      EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8") << c.path;
    }
    if (c.status == 400) {
      EXPECT_EQ(w.body, "invalid URL path\n") << c.path;
    }
  }
  // Here the directory doesn't exist, so the fixed file can't be opened and the ordinary 404 comes
  // back.
  http::Request r = makeRequest("GET", "/x");
  FakeWriter missing;
  http::serveSingleFile(missing, r, (root_ / "nowhere").string(), "index.html");
  EXPECT_EQ(missing.status(), 404);
}

}  // namespace
