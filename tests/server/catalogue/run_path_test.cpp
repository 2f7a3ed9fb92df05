/*
 * Tests the two steps from a path given as text to an open folder. runPathSegments splits the text
 * at slashes and refuses what isn't a plain name, and openRunFolder walks such segments down from
 * an open folder, making those that are absent. The first needs only strings, while the second
 * runs on a real tree with a link leading out of the run folder.
 */
#include "server/catalogue/run_path.h"
#include "server/catalogue/fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace server::catalogue {
namespace {

TEST(RunPathSegments, PlainNamesOnly) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Dots are refused only as a whole segment, so "..a" and "b.." pass. The length limit includes
  // its end: 4096 bytes pass and 4097 don't.
  const Case cases[] = {
      {"metrics.csv", ""},
      {"frames/0001.png", ""},
      {"a b/ü/日本.txt", ""},
      {"..a/b..", ""},
      {"", "Invalid path: an empty segment"},
      {"a//b", "Invalid path: an empty segment"},
      {"a/", "Invalid path: an empty segment"},
      {"/a", "Invalid path: an empty segment"},
      {".", "Invalid path: a \".\" or \"..\" segment"},
      {"a/../b", "Invalid path: a \".\" or \"..\" segment"},
      {std::string("a\0b", 3), "Invalid path: a NUL or control character"},
      {"a\nb", "Invalid path: a NUL or control character"},
      {"a\x7f", "Invalid path: a NUL or control character"},
      {std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "Invalid path: longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> got = runPathSegments(c.path);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error) << c.path.substr(0, 40);
    if (!got.ok()) {
      EXPECT_EQ(got.code(), server::catalogue::kRefusedInput);
    }
  }
  std::string deep32, deep33;
  // Joins 32 segments as "d/d/.../d", the deepest path accepted, and the next line goes one over.
  for (int i = 0; i < 32; ++i) deep32 += (i ? "/" : "") + std::string("d");
  deep33 = deep32 + "/d";
  EXPECT_EQ(runPathSegments(deep32)->size(), 32u);
  EXPECT_EQ(runPathSegments(deep33).error(), "Invalid path: more than 32 segments");
}

class OpenRunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("run_path_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "run" / "sub");
    std::filesystem::create_directories(root_ / "other");
    // The target is relative to the folder that holds the link, so it leads to root_/other,
    // outside the run.
    std::filesystem::create_symlink("../other", root_ / "run" / "link");
    { std::ofstream(root_ / "run" / "file") << "x"; }
    ASSERT_TRUE(top_.open((root_ / "run").string()).ok());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  DirHandle top_;
};

TEST_F(OpenRunFolder, MakesFoldersAndNeverFollowsLinks) {
  // "sub" exists already and the other two don't, so one call has to both enter and create
  // folders.
  std::vector<std::string> fresh{"sub", "new", "deeper"};
  ASSERT_TRUE(openRunFolder(top_, fresh).ok());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "run" / "sub" / "new" / "deeper"));
  std::vector<std::string> throughLink{"link", "x"};
  base::Result<DirHandle> linked = openRunFolder(top_, throughLink);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Invalid path: through a link at link");
  // The error alone wouldn't show that the walk stopped in time, so the folder behind the link is
  // checked too.
  EXPECT_FALSE(std::filesystem::exists(root_ / "other" / "x"));
  std::vector<std::string> throughFile{"file", "x"};
  EXPECT_EQ(openRunFolder(top_, throughFile).error(), "Invalid path: not a folder: file");
}

}  // namespace
}  // namespace server::catalogue
