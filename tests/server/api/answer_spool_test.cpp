#include "server/api/answer_spool.h"

#include <dirent.h>

#include <memory>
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

// A writer that keeps what the connection would keep while a file's bytes
// wait for a client that doesn't read.
struct KeepingWriter : testing_http::FakeWriter {
  std::shared_ptr<const void> kept;
  int64_t sendFileKeeping(int fd, int64_t offset, int64_t count, std::shared_ptr<const void> keep) override {
    kept = std::move(keep);
    return sendFile(fd, offset, count);
  }
};

TEST(AnswerSpool, FilesStayWithinTheirBudgetsUntilTheirLastByteIsSent) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  const std::string piece(100, 'p');
  struct Case {
    const char* what;
    int64_t perAnswer, total;
    size_t piecesKept;  // by the second spool, while the first is still being sent
  };
  const Case cases[] = {
      {"within both", 1000, 2000, 9},
      {"past its own", 500, 2000, 5},
      {"past the total", 1000, 1300, 4},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(server::api::AnswerSpool::spooledBytes(), 0) << c.what;
    KeepingWriter first;
    {
      server::api::AnswerSpool spool(0, 1000, c.total);
      for (int i = 0; i < 9; ++i) ASSERT_TRUE(spool.append(piece).ok()) << c.what;
      spool.sendTo(first);
    }
    // Sent, but not yet taken by its client: it still counts.
    EXPECT_EQ(server::api::AnswerSpool::spooledBytes(), 900) << c.what;
    server::api::AnswerSpool second(0, c.perAnswer, c.total);
    size_t kept = 0;
    while (kept < 9 && second.append(piece).ok()) ++kept;
    EXPECT_EQ(kept, c.piecesKept) << c.what;
    if (kept < 9) {
      EXPECT_EQ(testsupport::textOf(second.status()), "write " + tmp.path() + ": the answer spool's budget is used up");
    }
    first.kept.reset();
  }
}

}  // namespace
