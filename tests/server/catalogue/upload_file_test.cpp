/*
 * Exercises directory handles, the check of a destination name and the upload file on real
 * temporary directories. A test opens a directory handle, opens a file on it, writes or copies
 * content into it and links it under its final name; what the directory holds before, between and
 * after these steps is then compared. The table behind sys::fsCalls() is shared by the whole
 * process, so a test that swaps an entry, to act as a lesser file system or a full disk, needs a
 * restorer in scope.
 */
#include "server/catalogue/upload_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "sys/fs_calls.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Puts the whole table back, whichever entries were swapped. Being a destructor, it also runs when
// a failed ASSERT returns early, so no later test inherits a faked call.
struct FsCallsRestorer {
  ~FsCallsRestorer() { sys::fsCalls() = sys::realFsCalls(); }
};

// Sorted because readdir promises no order. A directory that can't be opened gives the same empty
// list as an empty one.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A file system without unnamed files, as openat would tell it.
int openatWithoutTmpfile(int dir, const char* path, int flags, mode_t mode) {
  // On Linux O_TMPFILE includes the bit of O_DIRECTORY, so the full mask is compared: a test for
  // any common bit would also refuse plain opens of directories.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Calls the real table, not sys::fsCalls(), whose entry is this very function while it is
  // installed and would recurse without end.
  return sys::realFsCalls().openat(dir, path, flags, mode);
}

// Runs `body` once with unnamed files and once on a file system without
// them, where a temporary name stands in.
template <typename Body>
void withAndWithoutUnnamedFiles(Body body) {
  // A failed ASSERT in `body` returns from `body` alone, so the second round still runs; the trace
  // tells which round failed.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "temporary name");
    // Declared inside the loop, so each round starts from the real calls and entries that `body`
    // itself swaps are undone too.
    FsCallsRestorer restore;
    if (!unnamed) sys::fsCalls().openat = openatWithoutTmpfile;
    body(unnamed);
  }
}

// The errno a failure carries, 0 on success; and the step it names.
int errnoOf(const base::Status& status) { return status.ok() ? 0 : status.code(); }
std::string stepOf(const base::Status& status) { return status.ok() ? "" : status.error(); }

int renameatDiskFull(int, const char*, int, const char*, unsigned) {
  errno = ENOSPC;
  return -1;
}

// The name itself is judged, not what a link leads to: "sub" gives EISDIR, while "link-dir", a
// link to a directory, passes, as does a link to nowhere. This fits linkAs, which replaces a link
// rather than following it. The name of 256 characters is one over the usual Linux limit of 255.
TEST(CheckDestination, WhatStandsAtTheName) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  writeFile(dir / "readonly", "x", 0444);
  ::mkdir((dir / "sub").c_str(), 0755);
  ::symlink("/etc/passwd", (dir / "link-out").c_str());
  ::symlink("/nonexistent", (dir / "dangling").c_str());
  ::symlink(dir.path().c_str(), (dir / "link-dir").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0644);  // must not be opened: that would wait for a writer
  const int readonlyWants = ::geteuid() == 0 ? 0 : EACCES;  // root may write anything
  struct Case {
    std::string name;
    int err;
  } cases[] = {
      {"missing", 0},       {"plain", 0},    {"readonly", readonlyWants}, {"sub", EISDIR},
      {"link-out", 0},      {"dangling", 0}, {"link-dir", 0},             {"fifo", 0},
      {std::string(256, 'n'), ENAMETOOLONG},
  };
  server::catalogue::DirHandle handle;
  ASSERT_EQ(errnoOf(handle.open(dir.path())), 0);
  for (const Case& c : cases) {
    base::Status checked = server::catalogue::checkDestination(handle, c.name);
    EXPECT_EQ(errnoOf(checked), c.err) << c.name.substr(0, 20);
    EXPECT_EQ(stepOf(checked), c.err ? "open" : "") << c.name.substr(0, 20);
  }
}

TEST(DirHandle, MissingDirectoryAndSameDirectory) {
  TempDir dir;
  server::catalogue::DirHandle missing, one, two;
  base::Status opened = missing.open(dir / "missing");
  EXPECT_EQ(errnoOf(opened), ENOENT);
  EXPECT_EQ(stepOf(opened), "open");
  writeFile(dir / "file", "x");
  // The handle whose open just failed is used again, so a failure must leave it fit for another
  // try.
  EXPECT_EQ(errnoOf(missing.open(dir / "file")), ENOTDIR);
  ASSERT_EQ(errnoOf(one.open(dir.path())), 0);
  // Moved away and another made at its path: no longer the same.
  ASSERT_EQ(::rename(dir.path().c_str(), (dir.path() + ".moved").c_str()), 0);
  ::mkdir(dir.path().c_str(), 0755);
  ASSERT_EQ(errnoOf(two.open(dir.path())), 0);
  // Both handles were opened with the same path string, so comparing paths would wrongly call them
  // equal; `one` still refers to the directory that was moved.
  EXPECT_FALSE(one.sameAs(two));
  base::Result<server::catalogue::DirHandle> copy = one.duplicate();
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(one.sameAs(*copy));
  // A handle never opened has nothing to duplicate and reports that as a failure of the "open"
  // step.
  EXPECT_EQ(server::catalogue::DirHandle().duplicate().failure().text, "open");
  ::rmdir(dir.path().c_str());
  // Brings the first directory, with its file, back to the path that `dir` holds.
  ASSERT_EQ(::rename((dir.path() + ".moved").c_str(), dir.path().c_str()), 0);
}

// Unnamed, and with a temporary name where the file system has no unnamed
// files: the content shows at the name only once linked, replacing what
// stood there; a file never linked leaves nothing.
TEST(UploadFile, WrittenThenLinkedOverTheEarlierFile) {
  withAndWithoutUnnamedFiles([](bool unnamed) {
    TempDir dir;
    writeFile(dir / "run.txt", "earlier");
    ::symlink("run.txt", (dir / "link.txt").c_str());
    server::catalogue::DirHandle handle;
    ASSERT_EQ(errnoOf(handle.open(dir.path())), 0);
    {
      server::catalogue::UploadFile file;
      ASSERT_EQ(errnoOf(file.open(handle)), 0);
      ASSERT_EQ(errnoOf(file.write("new content")), 0);
      EXPECT_EQ(file.size(), 11);
      EXPECT_EQ(listing(dir.path()).size(), unnamed ? 2u : 3u);  // the temporary name shows
      EXPECT_EQ(readFile(dir / "run.txt"), "earlier");
      ASSERT_EQ(errnoOf(file.linkAs("run.txt")), 0);
    }
    EXPECT_EQ(readFile(dir / "run.txt"), "new content");
    {
      // Linking over a symbolic link replaces the link: link.txt gets the new content, and
      // run.txt, where it pointed, keeps its own.
      server::catalogue::UploadFile file;
      ASSERT_EQ(errnoOf(file.open(handle)), 0);
      ASSERT_EQ(errnoOf(file.write("through no link")), 0);
      ASSERT_EQ(errnoOf(file.linkAs("link.txt")), 0);
    }
    EXPECT_EQ(readFile(dir / "run.txt"), "new content");
    EXPECT_EQ(readFile(dir / "link.txt"), "through no link");
    {
      server::catalogue::UploadFile dropped;
      ASSERT_EQ(errnoOf(dropped.open(handle)), 0);
      ASSERT_EQ(errnoOf(dropped.write("never linked")), 0);
    }
    // Looked at after the block has destroyed `dropped`, so a temporary name left behind in the
    // second round would show as a third entry.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"link.txt", "run.txt"}));
  });
}

// Where open takes a temporary name instead, openUnnamed passes on EOPNOTSUPP, stays closed and
// creates nothing in the directory.
TEST(UploadFile, OpenUnnamedNeverFallsBackToAName) {
  FsCallsRestorer restore;
  sys::fsCalls().openat = openatWithoutTmpfile;
  TempDir dir;
  server::catalogue::UploadFile file;
  EXPECT_EQ(errnoOf(file.openUnnamed(dir.path())), EOPNOTSUPP);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

// A full disk at the last step leaves the earlier file and no other name.
TEST(UploadFile, FailedRenameKeepsTheEarlierFile) {
  withAndWithoutUnnamedFiles([](bool) {
    TempDir dir;
    writeFile(dir / "run.txt", "earlier");
    server::catalogue::DirHandle handle;
    ASSERT_EQ(errnoOf(handle.open(dir.path())), 0);
    {
      server::catalogue::UploadFile file;
      ASSERT_EQ(errnoOf(file.open(handle)), 0);
      ASSERT_EQ(errnoOf(file.write("new")), 0);
      // Swapped only after open and write have succeeded, so the last step alone fails. Both
      // rounds expect the step "rename", so an unnamed file must go through renameat2 as well when
      // it replaces an existing one.
      sys::fsCalls().renameat2 = renameatDiskFull;
      base::Status linked = file.linkAs("run.txt");
      EXPECT_EQ(errnoOf(linked), ENOSPC);
      EXPECT_EQ(stepOf(linked), "rename");
    }
    EXPECT_EQ(readFile(dir / "run.txt"), "earlier");
    // Checked once `file` is gone, since by then any name it used on the way must have been
    // removed.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"run.txt"});
  });
}

TEST(UploadFile, CopyFromAnotherFile) {
  TempDir dir;
  std::string content(300000, 'c');
  // In a run of equal bytes a misplaced chunk would go unnoticed; one odd byte in the middle ties
  // the content to its position.
  content[123456] = 'X';
  writeFile(dir / "source", content);
  int source = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  server::catalogue::DirHandle handle;
  ASSERT_EQ(errnoOf(handle.open(dir.path())), 0);
  server::catalogue::UploadFile file;
  ASSERT_EQ(errnoOf(file.open(handle)), 0);
  ASSERT_EQ(errnoOf(file.copyFrom(source, int64_t(content.size()))), 0);
  server::catalogue::UploadFile shortSource;
  ASSERT_EQ(errnoOf(shortSource.open(handle)), 0);
  // Asks for 300001 bytes of a source that holds 300000: a source that ends early is an error, not
  // a shorter file.
  base::Status copied = shortSource.copyFrom(source, int64_t(content.size()) + 1);
  EXPECT_EQ(errnoOf(copied), EIO);
  EXPECT_EQ(stepOf(copied), "write");
  ::close(source);
  // Linked after the source descriptor is closed, so the copy must already stand on its own.
  ASSERT_EQ(errnoOf(file.linkAs("copy")), 0);
  EXPECT_EQ(readFile(dir / "copy"), content);
}

}  // namespace
