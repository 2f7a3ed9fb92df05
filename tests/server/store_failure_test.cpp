// The API handlers, through the real route table, on a real store file in
// a temporary tree, with one chosen statement made to fail: each case shows
// an answer or a rollback that would be wrong if the handler went on as if
// that step had worked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/router.h"
#include "server/catalogue/catalogue.h"
#include "server/catalogue/db.h"
#include "server/catalogue/rename_journal.h"
#include "server/routes.h"
#include "tests/http/fake_writer.h"
#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::rowOf;

constexpr const char* kInjected = "disk I/O error";

class StoreFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(results_.c_str(), 0755), 0);
    server::catalogue::createTables(store_);
    server::catalogue::initRenameJournal(store_);
    server::registerRoutes(mux_, cat_);
    // Simulation 1, simulation_1, with its directory.
    ASSERT_EQ(serve("POST", "/api/simulations/create", R"({"search":{"spiral":{}}})").body,
              "{\"id\":1,\"name\":\"simulation_1\"}\n");
  }

  // The nth statement (from 1) whose text begins with `prefix` fails, once,
  // as a failing disk would fail it.
  void failStatement(std::string prefix, int nth = 1) {
    store_.setFaultHook([prefix, nth, seen = 0](std::string_view sql) mutable -> std::optional<base::Failure> {
      if (sql.substr(0, prefix.size()) != prefix || ++seen != nth) return std::nullopt;
      return base::fail(kInjected, SQLITE_IOERR);
    });
  }

  testing_http::FakeWriter serve(const std::string& method, const std::string& path, std::string body = "") {
    testing_http::FakeBody requestBody(std::move(body));
    http::Request r = testing_http::makeRequest(method, path);
    r.body = &requestBody;
    testing_http::FakeWriter w;
    mux_.serve(w, r);
    return w;
  }

  std::string answer(const testing_http::FakeWriter& w) { return std::to_string(w.status()) + " " + w.body; }

  // One text column of every row, in id order; the hook left out.
  std::vector<std::string> column(const std::string& select) {
    store_.setFaultHook(nullptr);
    std::vector<std::string> values;
    base::Result<sql::Rows> rows = store_.query(select, {});
    EXPECT_EQ(testsupport::textOf(rows), "ok");
    while (rows.ok() && rows->next()) {
      std::string v;
      EXPECT_TRUE(rows->scan({&v}).ok());
      values.push_back(v);
    }
    return values;
  }

  bool exists(const std::string& name) { return std::filesystem::exists(results_ + "/" + name); }

  testsupport::TempDir dir_;
  std::string results_ = dir_ / "results";
  sql::Database store_{dir_ / "tarnwell.db"};
  sql::Database loopStore_{dir_ / "tarnwell.db", 0};
  server::catalogue::Catalogue cat_{store_, loopStore_, results_, dir_ / "build"};
  http::Router mux_;
};

// A rename moves the directory between two store steps (the note of the
// rename, the row's update): when either fails, the directory must be where
// the row says, and no note left to redo the rename at the next start.
TEST_F(StoreFailureTest, FailedRenameLeavesDirectoryRowAndNotesAsTheyWere) {
  for (const char* failing : {"INSERT INTO pending_renames", "UPDATE simulations SET name"}) {
    failStatement(failing);
    EXPECT_EQ(answer(serve("PUT", "/api/simulations/1/rename", R"({"name":"run-a"})")),
              "500 Failed to update database\n")
        << failing;
    EXPECT_TRUE(exists("simulation_1")) << failing;
    EXPECT_FALSE(exists("run-a")) << failing;
    EXPECT_EQ(column("SELECT name FROM simulations ORDER BY id"), std::vector<std::string>{"simulation_1"});
    EXPECT_EQ(column("SELECT old_name FROM pending_renames"), std::vector<std::string>{});
  }
}

// The directory goes only after the row: a row that can't be deleted keeps
// its files.
TEST_F(StoreFailureTest, FailedDeleteOfTheRowKeepsTheDirectory) {
  failStatement("DELETE FROM simulations");
  EXPECT_EQ(answer(serve("DELETE", "/api/simulations/1")), "500 Failed to delete from database\n");
  EXPECT_TRUE(exists("simulation_1"));
  EXPECT_EQ(serve("GET", "/api/simulations/1").status(), 200);
}

// No directory without a row, and no name chosen without its look-up.
TEST_F(StoreFailureTest, FailedCreationMakesNoDirectory) {
  for (const char* failing : {"INSERT INTO simulations", "SELECT id FROM simulations WHERE name"}) {
    failStatement(failing);
    EXPECT_EQ(answer(serve("POST", "/api/simulations/create", R"({"search":{"levy":{}}})")),
              "500 Failed to create\n")
        << failing;
    EXPECT_FALSE(exists("simulation_2")) << failing;
    EXPECT_EQ(column("SELECT name FROM simulations ORDER BY id"), std::vector<std::string>{"simulation_1"});
  }
}

// Reads that fail answer 500 with the store's text: a short or empty answer
// would show a run without its files, or no runs at all, and a change whose
// look-up fails must change nothing.
TEST_F(StoreFailureTest, FailedReadsAnswerTheStoresTextAndChangeNothing) {
  testsupport::writeFile(results_ + "/simulation_1/a.txt", "abc");
  ASSERT_EQ(serve("POST", "/api/catalogue/1/rescan").status(), 200);
  struct Case {
    const char* failing;
    const char* method;
    const char* path;
  } cases[] = {
      {"SELECT filename FROM resources", "GET", "/api/simulations/1"},
      {"SELECT id, name, config", "GET", "/api/simulations/1"},
      {"SELECT id, name, config", "GET", "/api/simulations"},
      {"SELECT id, name FROM simulations WHERE id", "GET", "/api/catalogue/1/files"},
      {"SELECT name FROM simulations WHERE id", "POST", "/api/simulations/1/upload"},
      {"SELECT name, id FROM simulations WHERE id", "DELETE", "/api/simulations/1"},
  };
  for (const auto& c : cases) {
    failStatement(c.failing);
    EXPECT_EQ(answer(serve(c.method, c.path)), std::string("500 ") + kInjected + "\n") << c.failing;
    EXPECT_TRUE(exists("simulation_1/a.txt")) << c.failing;
    EXPECT_EQ(column("SELECT filename FROM resources"), std::vector<std::string>{"a.txt"}) << c.failing;
  }
}

TEST_F(StoreFailureTest, FailedTimeUpdateIsNoSuccess) {
  failStatement("UPDATE simulations SET search_time");
  EXPECT_EQ(answer(serve("PUT", "/api/simulations/1/time", R"({"search_time":1,"total_time":2})")),
            "500 Failed to update\n");
  EXPECT_EQ(column("SELECT coalesce(search_time, 'none') FROM simulations"), std::vector<std::string>{"none"});
}

// A rescan replaces a directory's rows in one transaction: a failure at any
// step of it leaves the rows as they were, never a part of the new names.
TEST_F(StoreFailureTest, FailedRescanKeepsTheRowsItHad) {
  testsupport::writeFile(results_ + "/simulation_1/a.txt", "a");
  ASSERT_EQ(serve("POST", "/api/catalogue/1/rescan").status(), 200);
  testsupport::writeFile(results_ + "/simulation_1/b.txt", "b");
  testsupport::writeFile(results_ + "/simulation_1/c.txt", "c");
  struct Case {
    const char* failing;
    int nth;
  } cases[] = {
      {"DELETE FROM resources", 1},
      {"INSERT INTO resources", 2},
      {"INSERT INTO resources", 3},
      {"COMMIT", 1},
  };
  for (const auto& c : cases) {
    failStatement(c.failing, c.nth);
    testing_http::FakeWriter w = serve("POST", "/api/catalogue/1/rescan");
    EXPECT_EQ(w.status(), 200) << c.failing << " " << c.nth;
    EXPECT_EQ(column("SELECT filename FROM resources ORDER BY id"), std::vector<std::string>{"a.txt"})
        << c.failing << " " << c.nth;
  }
  // With nothing failing, the same rescan takes all three.
  ASSERT_EQ(serve("POST", "/api/catalogue/1/rescan").status(), 200);
  EXPECT_EQ(column("SELECT filename FROM resources ORDER BY id"),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

}  // namespace
