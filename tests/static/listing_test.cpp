/*
 * Checks how a directory becomes an HTML listing. The first tests give made-up names to the body
 * builder and to its link and text escaping, with no file system involved. The fixture then fills
 * a temporary directory, reads it through an open descriptor and passes the entries to the same
 * builder, so reading and rendering are checked together.
 */
#include "static/listing.h"

#include "http/url.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

TEST(Listing, BodyIsExactAndSortedByBytes) {
  // Given out of order on purpose. By byte value '.' (0x2E) comes before 'Z' (0x5A), then 'a'
  // (0x61), then 0xC3; "a" precedes "a b" because it is a prefix of it.
  std::vector<sys::DirEntry> entries = {
      {"b.txt", false}, {"a b", true}, {"Z", false}, {".hidden", false}, {"\xC3\xA9t\xC3\xA9", false}, {"a", false},
  };
  EXPECT_EQ(http::listingBody(entries),
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"a\">a</a>\n"
            "<a href=\"a%20b/\">a b/</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"%C3%A9t%C3%A9\">\xC3\xA9t\xC3\xA9</a>\n"
            "</pre>\n");
  // An empty directory still gives both pre tags, with no line between them.
  EXPECT_EQ(http::listingBody({}), "<pre>\n</pre>\n");
}

TEST(Listing, DisplayAndLinkEscaping) {
  struct Case {
    const char* name;
    const char* link;
    const char* display;
  };
  // Link and display differ because percent-encoding protects the URL while entities protect the
  // HTML text: '<' becomes %3C in one and &lt; in the other.
  const Case cases[] = {
      {"<script>", "%3Cscript%3E", "&lt;script&gt;"},
      {"a&b", "a&b", "a&amp;b"},
      {"say \"hi\"", "say%20%22hi%22", "say &#34;hi&#34;"},
      {"it's", "it%27s", "it&#39;s"},
      {"a:b", "./a:b", "a:b"},                 // a colon would read as a scheme
      {"dir:x/", "./dir:x/", "dir:x/"},
      {"keep-_.~$&+,:;=@", "./keep-_.~$&+,:;=@", "keep-_.~$&amp;+,:;=@"},
      {"100%", "100%25", "100%"},
      {"q?x#y", "q%3Fx%23y", "q?x#y"},
      {"tab\tnl\n", "tab%09nl%0A", "tab\tnl\n"},
      {"\xFF\x80", "%FF%80", "\xFF\x80"},
      {"back\\slash", "back%5Cslash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::linkTarget(c.name), c.link) << c.name;
    EXPECT_EQ(http::escapeHtml(c.name), c.display) << c.name;
  }
}

class ListingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no test goes on to
    // build paths from an empty directory name.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testsupport::TempDir tmp_;
  std::filesystem::path dir_;
};

// Kinds come from the entry itself: a link to a directory is listed as a file.
TEST_F(ListingDir, ReadsEntriesWithoutFollowingLinks) {
  std::filesystem::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "file.txt") << "x";
  std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");
  // The target doesn't exist, so an entry whose kind was found by following the link would fail
  // here.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto entries = http::readDirEntries(fd, dir_.string());
  ASSERT_TRUE(entries) << entries.error();
  // The caller's descriptor stays usable, and reading again gives the same.
  auto again = http::readDirEntries(fd, dir_.string());
  ::close(fd);
  ASSERT_TRUE(again) << again.error();
  // A first read that left the descriptor's position at the end would make the second come back
  // shorter.
  EXPECT_EQ(again->size(), entries->size());
  // Directory order is up to the file system; the exact comparison works because listingBody
  // sorts. Only the real directory gets a trailing slash.
  EXPECT_EQ(http::listingBody(*entries),
            "<pre>\n"
            "<a href=\"dangling\">dangling</a>\n"
            "<a href=\"file.txt\">file.txt</a>\n"
            "<a href=\"link-to-sub\">link-to-sub</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
}

TEST_F(ListingDir, ReadFailureNamesThePath) {
  // -1 is never an open descriptor, so the read fails with EBADF whatever the path says, and the
  // path need not exist.
  auto entries = http::readDirEntries(-1, "../results/x");
  ASSERT_FALSE(entries);
  EXPECT_NE(entries.error().find("../results/x: "), std::string::npos) << entries.error();
  EXPECT_EQ(entries.code(), EBADF);
}

}  // namespace
