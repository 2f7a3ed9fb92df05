/*
 * Checks the file system helpers against real files in scratch directories, comparing failures by
 * their full text and in places by errno as well. Conditions that are hard to produce for real,
 * such as a file system without a no-replace rename or an entry that refuses to go, are made by
 * swapping functions in the table that sys::fsCalls() returns. That table is shared by the whole
 * process, so a test that swaps an entry also holds an FsCallsRestorer. Tests that depend on
 * permission bits are skipped for root, whom those bits don't stop.
 */
#include "sys/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "sys/fs_calls.h"
#include "tests/support/failure_of.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::exists;
using testsupport::failureOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Makes one level only, so parents must be made first. A failure is recorded and leaves this
// helper, not the calling test.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

bool isDir(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a link to a directory isn't mistaken for the directory itself.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts the real system calls back after a test swapped some.
struct FsCallsRestorer {
  // Resets the whole table, whichever entries were swapped. Being a destructor, it also runs when
  // a failed assertion ends the test early.
  ~FsCallsRestorer() { sys::fsCalls() = sys::realFsCalls(); }
};

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // "/t/tree/a/stuck1" gives "stuck1", and a bare name comes back unchanged, so callers may pass a
  // full path or one relative to a directory descriptor.
  return slash ? slash + 1 : path;
}

// ---- listDir ----------------------------------------------------------------

TEST(ListDir, AllEntriesInByteOrderWithOwnKinds) {
  TempDir dir;
  // Created out of order on purpose. By byte value '.' comes before capitals, capitals before
  // small letters, and 0xc3 after them all; a locale-aware sort would give another order.
  for (const char* name : {"b", "B", ".hidden", "\xc3\xa9", "a"}) writeFile(dir / name, "");
  makeDir(dir / "sub");
  makeDir(dir / "Zdir");
  ::symlink((dir / "sub").c_str(), (dir / "link").c_str());  // to a directory: not one itself
  ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());

  auto entries = sys::listDir(dir.path());
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::pair<std::string, bool>> got;
  for (const sys::DirEntry& e : *entries) got.emplace_back(e.name, e.isDir);
  std::vector<std::pair<std::string, bool>> expected = {
      {".hidden", false}, {"B", false},    {"Zdir", true}, {"a", false},
      {"b", false},       {"dangling", false}, {"link", false}, {"sub", true},
      {"\xc3\xa9", false},  // bytes above 0x7f sort last
  };
  EXPECT_EQ(got, expected);
}

TEST(ListDir, EmptyDirectoryGivesNoEntries) {
  TempDir dir;
  auto entries = sys::listDir(dir.path());
  ASSERT_TRUE(entries);
  // The "." and ".." that the system reports for a directory must not show up as entries.
  EXPECT_TRUE(entries->empty());
}

TEST(ListDir, FailureTextNamesOpenAndPath) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // In the expected texts / binds tighter than +, so the path is joined first. The last case gives
  // explicit lengths to keep its NUL: 5 bytes of "open ", 3 of name, 2 of ": " and 16 of message
  // make 26.
  struct Case {
    std::string path;
    std::string error;
    int code;  // the errno, for callers that branch on the kind
  } cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": no such file or directory", ENOENT},
      {dir / "file", "open " + dir / "file" + ": not a directory", ENOTDIR},
      {std::string("a\0b", 3), std::string("open a\0b: invalid argument", 26), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entries = sys::listDir(c.path);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), c.error);
    EXPECT_EQ(entries.code(), c.code);
  }
}

TEST(ListDir, UnreadableDirectoryFailsWithPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory whatever its mode";
  TempDir dir;
  makeDir(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);
  // The mode needn't be put back here, since TempDir restores access before it removes the tree.
  EXPECT_EQ(failureOf(sys::listDir(dir / "locked")), "open " + dir / "locked" + ": permission denied");
}

// ---- makeDirs ---------------------------------------------------------------

TEST(MakeDirs, CreatesMissingParentsWithModeLessUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed just for the call and put back before
  // any assertion can leave the test. 0775 less 022 gives the 0755 checked below, for the parents
  // as well as the last directory.
  mode_t oldMask = ::umask(022);
  base::Status made = sys::makeDirs(dir / "a/b//c/", 0775);
  ::umask(oldMask);
  ASSERT_TRUE(made) << made.error();
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
}

TEST(MakeDirs, ExistingDirectoryIsSuccessAndUntouched) {
  TempDir dir;
  makeDir(dir / "d");
  writeFile(dir / "d/keep", "x");
  EXPECT_EQ(failureOf(sys::makeDirs(dir / "d", 0755)), std::nullopt);
  EXPECT_EQ(readFile(dir / "d/keep"), "x");
}

TEST(MakeDirs, FileInTheWayFails) {
  TempDir dir;
  writeFile(dir / "f", "x");
  // Both errors name the file that blocks the way, even when the path asked for lies below it.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "f", "mkdir " + dir / "f" + ": not a directory"},
      {dir / "f/sub", "mkdir " + dir / "f" + ": not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(sys::makeDirs(c.path, 0755)), c.error) << c.path;
  EXPECT_EQ(readFile(dir / "f"), "x");
}

// ---- renameNoReplace ----------------------------------------------------------

class RenameNoReplace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The second run takes the path for file systems without a no-replace
    // rename: the check-then-rename fallback.
    if (GetParam()) {
      // Fails the way the kernel does when a file system doesn't support the flag. A lambda
      // without captures is needed, as it must convert to a plain function pointer.
      sys::fsCalls().renameat2 = [](int, const char*, int, const char*, unsigned) {
        errno = EINVAL;
        return -1;
      };
    }
  }
  // As a member it undoes the swap after every test in this suite; GoogleTest builds a new fixture
  // for each one.
  FsCallsRestorer restore_;
  TempDir dir_;
};

TEST_P(RenameNoReplace, MovesDirectoryToFreeName) {
  makeDir(dir_ / "old");
  writeFile(dir_ / "old/f", "data");
  ASSERT_EQ(failureOf(sys::renameNoReplace(dir_ / "old", dir_ / "new")), std::nullopt);
  EXPECT_FALSE(exists(dir_ / "old"));
  EXPECT_EQ(readFile(dir_ / "new/f"), "data");
}

TEST_P(RenameNoReplace, ExistingDirectoryAtTargetIsNeverReplaced) {
  makeDir(dir_ / "old");
  writeFile(dir_ / "old/f", "mine");
  // The empty target is the critical one: a plain rename replaces an empty directory without
  // complaint, while a filled one makes it fail anyway. Both must give the same "file exists"
  // error and leave source and target as they were.
  for (bool emptyTarget : {true, false}) {
    SCOPED_TRACE(emptyTarget ? "empty target" : "filled target");
    std::string target = dir_ / (emptyTarget ? "empty" : "full");
    makeDir(target);
    if (!emptyTarget) writeFile(target + "/g", "theirs");
    base::Status moved = sys::renameNoReplace(dir_ / "old", target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "rename " + dir_ / "old" + " " + target + ": file exists");
    EXPECT_EQ(moved.code(), EEXIST);
    EXPECT_EQ(readFile(dir_ / "old/f"), "mine");
    EXPECT_FALSE(exists(target + "/f"));
    EXPECT_TRUE(isDir(target));
    if (!emptyTarget) {
      EXPECT_EQ(readFile(target + "/g"), "theirs");
    }
  }
}

TEST_P(RenameNoReplace, SameDirectoryUnderAnotherSpellingIsAPlainRename) {
  makeDir(dir_ / "d");
  // Both paths lead to the same directory, which a no-replace rename would report as an existing
  // target. It has to be recognised as the source itself and treated as success.
  EXPECT_EQ(failureOf(sys::renameNoReplace(dir_ / "d", dir_ / "./d")), std::nullopt);
  EXPECT_TRUE(isDir(dir_ / "d"));
}

TEST_P(RenameNoReplace, NonDirectoryTargetGetsTheSystemRename) {
  writeFile(dir_ / "a", "new");
  writeFile(dir_ / "b", "old");
  makeDir(dir_ / "d");
  // The protection covers directories at the target. A plain file there is replaced, as rename
  // normally does, and moving a directory onto a file brings the system's own error.
  EXPECT_EQ(failureOf(sys::renameNoReplace(dir_ / "a", dir_ / "b")), std::nullopt);
  EXPECT_EQ(readFile(dir_ / "b"), "new");
  EXPECT_EQ(failureOf(sys::renameNoReplace(dir_ / "d", dir_ / "b")),
            "rename " + dir_ / "d" + " " + dir_ / "b" + ": not a directory");
}

TEST_P(RenameNoReplace, MissingSourceFails) {
  std::string expected = "rename " + dir_ / "none" + " " + dir_ / "x" + ": no such file or directory";
  EXPECT_EQ(failureOf(sys::renameNoReplace(dir_ / "none", dir_ / "x")), expected);
  // With the target now present, the missing source must still be the error reported, not the
  // existing target.
  makeDir(dir_ / "x");
  EXPECT_EQ(failureOf(sys::renameNoReplace(dir_ / "none", dir_ / "x")), expected);
}

// Runs each test twice: with false for the real call and with true for the fallback.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutNoReplaceCall, RenameNoReplace, ::testing::Bool());

// ---- removeTree -------------------------------------------------------------

TEST(RemoveTree, RemovesEverythingBelowButNeverFollowsLinks) {
  TempDir dir;
  makeDir(dir / "outside");
  writeFile(dir / "outside/precious", "keep");
  makeDir(dir / "tree");
  makeDir(dir / "tree/sub");
  makeDir(dir / "tree/sub/deeper");
  makeDir(dir / "tree/empty");
  writeFile(dir / "tree/.hidden", "");
  writeFile(dir / "tree/sub/deeper/f", "x");
  ::symlink((dir / "outside").c_str(), (dir / "tree/sub/to-outside").c_str());
  ::symlink((dir / "outside/precious").c_str(), (dir / "tree/to-file").c_str());
  ::symlink((dir / "nowhere").c_str(), (dir / "tree/dangling").c_str());

  // The tree holds links to an outside directory, to an outside file and to nothing. Following
  // either of the first two would destroy the file checked below.
  EXPECT_EQ(failureOf(sys::removeTree(dir / "tree")), std::nullopt);
  EXPECT_FALSE(exists(dir / "tree"));
  EXPECT_EQ(readFile(dir / "outside/precious"), "keep");
}

TEST(RemoveTree, TopLevelKinds) {
  TempDir dir;
  makeDir(dir / "target");
  writeFile(dir / "target/precious", "keep");
  writeFile(dir / "file", "x");
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  ::symlink((dir / "target").c_str(), (dir / "link2").c_str());
  // The path to check is kept apart from the path removed because "link2/" with its slash resolves
  // to the target, which should still exist. A path that was missing from the start counts as
  // success.
  struct Case {
    std::string path, gone;
  } cases[] = {
      {dir / "file", dir / "file"},
      {dir / "link", dir / "link"},     // the link goes, its target stays
      {dir / "link2/", dir / "link2"},  // a trailing slash must not reach through it
      {dir / "missing", dir / "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failureOf(sys::removeTree(c.path)), std::nullopt);
    EXPECT_FALSE(exists(c.gone));
    EXPECT_EQ(readFile(dir / "target/precious"), "keep");
  }
}

TEST(RemoveTree, DeepTree) {
  TempDir dir;
  std::string path = dir / "d";
  // Each level holds a file and the next directory. Paths grow by two bytes a level to a little
  // over 600, still short enough for the helpers to use them whole. After the loop, path names a
  // directory that was never made.
  for (int i = 0; i < 300; ++i) {
    makeDir(path);
    writeFile(path + "/f", "");
    path += "/d";
  }
  EXPECT_EQ(failureOf(sys::removeTree(dir / "d")), std::nullopt);
  EXPECT_FALSE(exists(dir / "d"));
}

// Fails the unlink of every entry whose name begins with "stuck".
int unlinkRefusingStuck(int dirFd, const char* path, int flags) {
  // Names shorter than five bytes are safe here, as substr clips the length. The temporary string
  // lives until the comparison is done, so the view stays valid.
  if (std::string_view(baseName(path)).substr(0, 5) == "stuck") {
    errno = EPERM;
    return -1;
  }
  return ::unlinkat(dirFd, path, flags);
}

TEST(RemoveTree, GoesOnPastEntriesItCannotRemoveAndReportsTheFirst) {
  FsCallsRestorer restore;
  TempDir dir;
  std::string tree = dir / "tree";
  makeDir(tree);
  makeDir(tree + "/a");
  writeFile(tree + "/a/stuck1", "");
  writeFile(tree + "/a/z", "");
  makeDir(tree + "/b");
  writeFile(tree + "/b/f", "");
  writeFile(tree + "/stuck2", "");
  writeFile(tree + "/z", "");
  // Swapped in after the tree is built, so that just the removal under test meets the refusal.
  sys::fsCalls().unlinkat = unlinkRefusingStuck;

  // "a" sorts before "stuck2", so its stuck file is met first. Its parents then can't be removed
  // either, but those later failures must not replace the first error.
  EXPECT_EQ(failureOf(sys::removeTree(tree)), "unlinkat " + tree + "/a/stuck1: operation not permitted");
  // Everything else that could go is gone; what resisted holds its parents.
  EXPECT_TRUE(exists(tree + "/a/stuck1"));
  EXPECT_TRUE(exists(tree + "/stuck2"));
  EXPECT_FALSE(exists(tree + "/a/z"));
  EXPECT_FALSE(exists(tree + "/b"));
  EXPECT_FALSE(exists(tree + "/z"));
}

// Someone else removes the entry first: our unlink then finds it gone.
int unlinkAfterSomeoneElse(int dirFd, const char* path, int flags) {
  // Really removes the entry and then claims it was already gone, so the tree does disappear while
  // our side sees ENOENT each time. Genuine failures keep the errno of the real call.
  if (::unlinkat(dirFd, path, flags) == 0) {
    errno = ENOENT;
    return -1;
  }
  return -1;
}

TEST(RemoveTree, EntriesThatVanishMeanwhileCountAsRemoved) {
  FsCallsRestorer restore;
  TempDir dir;
  makeDir(dir / "tree");
  makeDir(dir / "tree/sub");
  writeFile(dir / "tree/sub/f", "");
  writeFile(dir / "tree/g", "");
  sys::fsCalls().unlinkat = unlinkAfterSomeoneElse;
  EXPECT_EQ(failureOf(sys::removeTree(dir / "tree")), std::nullopt);
  EXPECT_FALSE(exists(dir / "tree"));
}

TEST(RemoveTree, WriteProtectedDirectoryKeepsItsEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "directory modes don't stop root; the swapped-call test covers this";
  TempDir dir;
  makeDir(dir / "tree");
  makeDir(dir / "tree/ro");
  writeFile(dir / "tree/ro/f", "");
  writeFile(dir / "tree/other", "");
  ::chmod((dir / "tree/ro").c_str(), 0555);
  // Deleting f takes write permission on its directory, not on f itself, so mode 0555 on "ro" is
  // what blocks it. The sibling "other" must go all the same.
  EXPECT_EQ(failureOf(sys::removeTree(dir / "tree")),
            "unlinkat " + dir / "tree/ro/f" + ": permission denied");
  EXPECT_TRUE(exists(dir / "tree/ro/f"));
  EXPECT_FALSE(exists(dir / "tree/other"));
}

TEST(RemoveTree, NulInPathIsRefused) {
  TempDir dir;
  writeFile(dir / "a", "");
  // Cut at the NUL, this path would name the file "a" made above, so the removal would hit the
  // wrong entry. The explicit length keeps all four bytes.
  base::Status removed = sys::removeTree(dir / std::string("a\0/x", 4));
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("invalid argument"), std::string::npos);
  EXPECT_EQ(removed.code(), EINVAL);
  EXPECT_TRUE(exists(dir / "a"));
}

// ---- isPlainName ------------------------------------------------------------

TEST(IsPlainName, Table) {
  // A plain name is one non-empty path component without a slash or NUL. Just the exact names "."
  // and ".." are excluded, so "..." and ".hidden" pass.
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"simulation_1", true}, {".hidden", true},  {"...", true},      {"a b", true},
      {"\xc3\xa9", true},     {"", false},        {".", false},       {"..", false},
      {"a/b", false},         {"/", false},       {"a/", false},      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::isPlainName(c.name), c.plain) << c.name;
}

}  // namespace

namespace {

TEST(PreadFully, ReadsWhatTheFileHoldsFromTheOffset) {
  TempDir tmp;
  std::string path = tmp.path() + "/ten";
  writeFile(path, "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The offsets jump back and forth on one descriptor, so a read that depended on the file
  // position would fail. Asking for 5 bytes at offset 8 of 10 gives the 2 that remain, and reading
  // at the very end gives 0.
  struct Case {
    size_t count;
    int64_t offset;
    std::string want;
  } cases[] = {
      {10, 0, "0123456789"},
      {3, 4, "456"},
      {20, 0, "0123456789"},  // the file ends early
      {5, 8, "89"},
      {4, 10, ""},
  };
  for (const Case& c : cases) {
    std::string buf(c.count, '\0');
    size_t got = sys::preadFully(fd, buf.data(), c.count, c.offset);
    // Only the first got bytes were filled in; the rest of the buffer is still NULs and must be
    // cut off before comparing.
    EXPECT_EQ(buf.substr(0, got), c.want) << c.count << " at " << c.offset;
  }
  ::close(fd);
}

}  // namespace
