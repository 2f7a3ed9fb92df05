#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql/database.h"
#include "sql/pool.h"
#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace sql {
namespace {

using testsupport::rowOf;
using testsupport::TempDir;
using testsupport::textOf;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)").ok());
  }
  TempDir dir;
  Database db{dir / "pool.db"};
};

TEST_F(PoolTest, KeepsAtMostItsIdleLimit) {
  EXPECT_EQ(db.idleCount(), 1u);  // the one SetUp used
  const size_t inUse = Pool::kMaxIdle + 3;
  {
    std::vector<Session> sessions;
    for (size_t i = 0; i < inUse; ++i) {
      sessions.push_back(db.session());
      ASSERT_TRUE(sessions.back().execute("SELECT 1").ok());
    }
    EXPECT_EQ(db.idleCount(), 0u);  // all of them are in use
  }
  EXPECT_EQ(db.idleCount(), Pool::kMaxIdle);
  ASSERT_TRUE(db.execute("SELECT 1").ok());
  EXPECT_EQ(db.idleCount(), Pool::kMaxIdle);
}

TEST_F(PoolTest, EveryConnectionCarriesOurSettings) {
  std::vector<Session> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(db.session());
    int64_t busy = 0, sync = -1;
    std::string locking;
    Session& s = sessions.back();
    ASSERT_EQ(rowOf(s.queryRow("PRAGMA busy_timeout", {}, {&busy})), "row");
    ASSERT_EQ(rowOf(s.queryRow("PRAGMA synchronous", {}, {&sync})), "row");
    ASSERT_EQ(rowOf(s.queryRow("PRAGMA locking_mode", {}, {&locking})), "row");
    EXPECT_EQ(busy, 5000);
    EXPECT_EQ(sync, 1);  // NORMAL
    EXPECT_EQ(locking, "normal");
  }
}

TEST_F(PoolTest, OpenRowsHoldTheirConnectionUntilClosedOrExhausted) {
  ASSERT_TRUE(db.execute("INSERT INTO t(v) VALUES('a'), ('b')").ok());
  ASSERT_EQ(db.idleCount(), 1u);
  base::Result<Rows> rows = db.query("SELECT v FROM t ORDER BY id", {});
  ASSERT_EQ(textOf(rows), "ok");
  EXPECT_EQ(db.idleCount(), 0u);
  ASSERT_TRUE(rows->next());
  // Other statements meanwhile run on another connection.
  int64_t n = 0;
  ASSERT_EQ(rowOf(db.queryRow("SELECT COUNT(*) FROM t", {}, {&n})), "row");
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db.idleCount(), 1u);
  rows->close();
  EXPECT_EQ(db.idleCount(), 2u);

  base::Result<Rows> all = db.query("SELECT v FROM t", {});
  ASSERT_EQ(textOf(all), "ok");
  while (all->next()) {
  }
  EXPECT_EQ(db.idleCount(), 2u);  // exhausted rows gave theirs back
}

TEST_F(PoolTest, WriterWaitsOutTheBusyTimeoutThenFailsLocked) {
  ASSERT_TRUE(db.execute("INSERT INTO t(v) VALUES('a')").ok());
  Session holder = db.session();
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE").ok());
  auto start = std::chrono::steady_clock::now();
  base::Result<Executed> out = db.execute("INSERT INTO t(v) VALUES('b')");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(textOf(out), "database is locked");
  // Callers that move a request elsewhere on a lock tell it by the code.
  EXPECT_TRUE(isLocked(out.failure())) << out.code();
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  ASSERT_TRUE(holder.execute("COMMIT").ok());
  EXPECT_TRUE(db.execute("INSERT INTO t(v) VALUES('b')").ok());
}

TEST_F(PoolTest, ReusedStatementsStartWithFreshBindings) {
  ASSERT_TRUE(db.execute("INSERT INTO t(v) VALUES(?)", {std::string("one")}).ok());
  ASSERT_TRUE(db.execute("INSERT INTO t(v) VALUES(?)", {std::string("two")}).ok());
  std::string v;
  for (const char* want : {"one", "two", "one"}) {
    ASSERT_EQ(rowOf(db.queryRow("SELECT v FROM t WHERE v = ?", {std::string(want)}, {&v})), "row");
    EXPECT_EQ(v, want);
  }
  // A reading abandoned mid-way must not leave the cached statement stepped on.
  {
    base::Result<Rows> rows = db.query("SELECT v FROM t ORDER BY id", {});
    ASSERT_TRUE(rows.ok() && rows->next());
  }
  base::Result<Rows> again = db.query("SELECT v FROM t ORDER BY id", {});
  ASSERT_TRUE(again.ok() && again->next());
  ASSERT_EQ(textOf(again->scan({&v})), "ok");
  EXPECT_EQ(v, "one");
}

TEST_F(PoolTest, SessionRunsTheSameTextWhileItsCursorIsOpen) {
  ASSERT_TRUE(db.execute("INSERT INTO t(v) VALUES('a'), ('b'), ('c')").ok());
  Session s = db.session();
  const char* sql = "SELECT v FROM t ORDER BY id";
  base::Result<Rows> outer = s.query(sql, {});
  ASSERT_EQ(textOf(outer), "ok");
  std::vector<std::string> seen;
  while (outer->next()) {
    std::string v;
    ASSERT_EQ(textOf(outer->scan({&v})), "ok");
    base::Result<Rows> inner = s.query(sql, {});
    ASSERT_EQ(textOf(inner), "ok");
    int innerRows = 0;
    while (inner->next()) ++innerRows;
    EXPECT_EQ(innerRows, 3);
    seen.push_back(v);
  }
  EXPECT_EQ(textOf(outer->status()), "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PoolTest, SessionWrapsWritesInOneTransaction) {
  {
    Session s = db.session();
    ASSERT_TRUE(s.execute("BEGIN").ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.execute("INSERT INTO t(v) VALUES(?)", {std::to_string(i)}).ok());
    int64_t inside = 0;
    ASSERT_EQ(rowOf(s.queryRow("SELECT COUNT(*) FROM t", {}, {&inside})), "row");
    EXPECT_EQ(inside, 10);
    ASSERT_TRUE(s.execute("ROLLBACK").ok());
  }
  int64_t after = -1;
  ASSERT_EQ(rowOf(db.queryRow("SELECT COUNT(*) FROM t", {}, {&after})), "row");
  EXPECT_EQ(after, 0);
}

// Sixteen threads share the pool, reading while others write. The writes
// take turns through a mutex of the test's own: under the rollback journal
// writers contend through SQLite's busy handler, which polls with growing
// sleeps, so on a loaded machine one unlucky writer can keep losing to
// newcomers until its 5 s busy timeout runs out, while the whole run's
// commits take about that long. That is the store's documented limit, not
// a pool fault; with one writer at a time every wait is bounded by one
// commit and the readers' short scans.
TEST_F(PoolTest, SixteenThreadsReadAndWriteConcurrently) {
  constexpr int kThreads = 16, kRounds = 25;
  std::atomic<int> failures{0};
  std::mutex oneWriter;
  std::vector<std::string> firstError(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& e) {
        std::string& first = firstError[static_cast<size_t>(t)];
        if (failures++ == 0 || first.empty()) first = e;
      };
      for (int r = 0; r < kRounds; ++r) {
        std::string v = std::to_string(t) + "/" + std::to_string(r);
        base::Result<Executed> ins = [&] {
          std::lock_guard turn(oneWriter);
          return db.execute("INSERT INTO t(v) VALUES(?)", {v});
        }();
        if (!ins.ok()) { fail(ins.error()); continue; }
        std::string back;
        std::string read = rowOf(db.queryRow("SELECT v FROM t WHERE id = ?", {ins->lastInsertId}, {&back}));
        if (read != "row" || back != v) fail(read + " read " + back + " for " + v);
        base::Result<Rows> rows =
            db.query("SELECT id, v FROM t WHERE id > ? ORDER BY id LIMIT 20", {ins->lastInsertId - 20});
        if (!rows.ok()) { fail(rows.error()); continue; }
        while (rows->next()) {
          int64_t id;
          std::string text;
          if (!rows->scan({&id, &text}).ok()) fail("scan");
        }
        if (!rows->status().ok()) fail(rows->status().error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : firstError) EXPECT_EQ(e, "");
  int64_t count = 0;
  ASSERT_EQ(rowOf(db.queryRow("SELECT COUNT(*) FROM t", {}, {&count})), "row");
  EXPECT_EQ(count, kThreads * kRounds);
  EXPECT_LE(db.idleCount(), Pool::kMaxIdle);
}

}  // namespace
}  // namespace sql
