#include "server/api/answer_spool.h"

#include <dirent.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/http/fake_writer.h"
#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace {

// Entries of a directory besides "." and "..".
int entryCount(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  return n;
}

TEST(AnswerSpool, SendsWhatWasAppendedFromMemoryOrAnUnnamedFile) {
  struct Case {
    size_t pieces;
    bool fromFile;
  };
  const Case cases[] = {{0, false}, {3, false}, {4, false}, {5, true}, {100, true}};
  const std::string piece = "0123456789<>&\n";
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
    testing_http::FakeWriter w;
    std::string expected;
    {
      server::api::AnswerSpool spool(4 * (piece.size() + 1));  // four of the first ten pieces
      for (size_t i = 0; i < c.pieces; ++i) {
        std::string p = piece + std::to_string(i);
        expected += p;
        ASSERT_TRUE(spool.append(p).ok());
      }
      // Held in memory, or in a file that has no name in the directory.
      EXPECT_EQ(entryCount(tmp.path()), 0);
      spool.sendTo(w);
      EXPECT_TRUE(spool.status().ok()) << spool.status().error();
    }
    EXPECT_EQ(w.body, expected) << c.pieces;
    EXPECT_EQ(w.sendFileCalls, c.fromFile ? 1 : 0) << c.pieces;
    EXPECT_EQ(entryCount(tmp.path()), 0);
  }
}

TEST(AnswerSpool, FileThatCantBeMadeIsAnError) {
  testsupport::TempDir tmp;
  std::string missing = tmp / "missing";
  testsupport::ScopedEnv env("TMPDIR", missing.c_str());
  server::api::AnswerSpool spool(8);
  EXPECT_TRUE(spool.append("12345678").ok());
  EXPECT_EQ(testsupport::textOf(spool.append("9")), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(spool.append("more").ok());
}

}  // namespace
