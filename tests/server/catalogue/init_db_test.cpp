/*
 * Exercises initDBConnection on a new directory, on a second start, on an older table and on files
 * it can't use. It runs in a forked child, because a fatal error ends the process and its exit
 * status and stderr are what is checked. Afterwards the parent opens the same file itself and
 * compares the tables with the constants below, which the tests share.
 */
#include "server/catalogue/db.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// The status stays -1 when no pipe could be made, and is -1 too when a signal ended the child, so
// a check for 0 or 1 fails in both cases.
struct Start {
  int exitStatus = -1;
  std::string stderrText;
};

// Runs initDBConnection in a child whose working directory is dir (which
// the child removes first when removeDir is set), capturing its stderr.
Start startIn(const std::string& dir, bool removeDir = false) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    // 90 and 91 mark a failed setup, apart from the 0 and 1 the tests expect from the start
    // itself.
    if (chdir(dir.c_str()) != 0) _exit(90);
    // Removed only after the chdir, so the child stands in a directory that no longer exists and
    // no file can be created in it.
    if (removeDir && rmdir(dir.c_str()) != 0) _exit(91);
    (void)server::catalogue::initDBConnection("./tarnwell.db");  // the child ends at once: only its start is examined
    // _exit skips the exit handlers and the stdio buffers copied by fork; a plain exit could print
    // the parent's pending test output a second time.
    _exit(0);
  }
  // The parent has to give up its own write end: while it stays open, read never reports the end
  // and the loop below would hang after the child is gone.
  close(fds[1]);
  Start s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) s.stderrText.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Waits only after stderr is read to its end. The other way round, a child that fills the pipe
  // would block in its write while the parent waits for it.
  waitpid(pid, &status, 0);
  s.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

std::vector<std::string> columnsOf(sql::Database& db, const std::string& table) {
  std::vector<std::string> out;
  base::Result<sql::Rows> rows = db.query("SELECT name, type FROM pragma_table_info(?) ORDER BY cid", {table});
  if (!rows.ok()) return {rows.error()};
  while (rows->next()) {
    std::string name, type;
    if (rows->scan({&name, &type}).ok()) out.push_back(name + " " + type);
  }
  return out;
}

// The schema rows as SQLite keeps them (it drops "IF NOT EXISTS" and the
// closing semicolon, and ALTER TABLE appends before the closing parenthesis).
std::vector<std::string> schemaOf(sql::Database& db) {
  std::vector<std::string> out;
  // Rows without sql are the indexes SQLite makes itself, such as the one behind UNIQUE on name.
  // The order by rowid follows the order of creation.
  base::Result<sql::Rows> rows =
      db.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", {});
  if (!rows.ok()) return {rows.error()};
  while (rows->next()) {
    std::string type, name, text;
    if (rows->scan({&type, &name, &text}).ok()) out.push_back(type + " " + name + ": " + text);
  }
  return out;
}

// Compared character by character, tabs and line breaks included. SQLite adds sqlite_sequence
// itself with the first AUTOINCREMENT table, hence its place after simulations; search_time and
// total_time sit behind the last line break because they were added by ALTER TABLE.
const std::vector<std::string> kSchema = {
    "table simulations: CREATE TABLE simulations (\n"
    "\t\t\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\"name\" TEXT UNIQUE,\n"
    "\t\t\"config\" TEXT,\n"
    "\t\t\"created_at\" DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "\t, search_time REAL, total_time REAL)",
    "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)",
    "table resources: CREATE TABLE resources (\n"
    "\t\t\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\"simulation_id\" INTEGER,\n"
    "\t\t\"filename\" TEXT,\n"
    "\t\tFOREIGN KEY(simulation_id) REFERENCES simulations(id)\n"
    "\t)",
    "index resources_simulation_id: CREATE INDEX resources_simulation_id ON resources(simulation_id)",
};

// The run records' tables come after the catalogue's own, which stay as
// they were; only their names are pinned here.
const std::vector<std::string> kRecordTables = {"table run_metric_points", "table run_metric_summaries",
                                                "table run_tags", "table run_notes", "table run_status",
                                                "table run_metric_blocks"};

// The catalogue's own schema rows, then the names of the rows after them.
std::pair<std::vector<std::string>, std::vector<std::string>> splitSchema(const std::vector<std::string>& all) {
  // Keeps the slice in range when the schema is shorter than expected, so the comparison fails
  // instead of the test crashing. With the full schema of ten rows, the first four stay whole and
  // six are cut at their first colon, as in "table run_tags".
  size_t own = std::min(all.size(), kSchema.size());
  std::vector<std::string> rest;
  for (size_t i = own; i < all.size(); ++i) rest.push_back(all[i].substr(0, all[i].find(':')));
  return {std::vector<std::string>(all.begin(), all.begin() + long(own)), rest};
}

const std::vector<std::string> kSimulationColumns = {
    "id INTEGER", "name TEXT", "config TEXT", "created_at DATETIME", "search_time REAL", "total_time REAL"};
const std::vector<std::string> kResourceColumns = {"id INTEGER", "simulation_id INTEGER", "filename TEXT"};

TEST(InitDBConnection, FirstStartCreatesTheSchemaSilently) {
  TempDir dir;
  Start s = startIn(dir.path());
  EXPECT_EQ(s.exitStatus, 0);
  EXPECT_EQ(s.stderrText, "");  // the failing first migration logs nothing
  sql::Database db(dir / "tarnwell.db");
  EXPECT_EQ(columnsOf(db, "simulations"), kSimulationColumns);
  EXPECT_EQ(columnsOf(db, "resources"), kResourceColumns);
  EXPECT_EQ(splitSchema(schemaOf(db)), std::make_pair(kSchema, kRecordTables));
}

TEST(InitDBConnection, SecondStartKeepsSchemaAndRows) {
  TempDir dir;
  ASSERT_EQ(startIn(dir.path()).exitStatus, 0);
  {
    // The block ends this connection before the next startIn forks: an open SQLite connection must
    // not be carried into a child process.
    sql::Database db(dir / "tarnwell.db");
    ASSERT_TRUE(db.execute("INSERT INTO simulations(name, config) VALUES(?, ?)",
                           {std::string("simulation_1"), std::string("{}")}).ok());
  }
  Start s = startIn(dir.path());
  EXPECT_EQ(s.exitStatus, 0);
  EXPECT_EQ(s.stderrText, "");
  sql::Database db(dir / "tarnwell.db");
  EXPECT_EQ(splitSchema(schemaOf(db)), std::make_pair(kSchema, kRecordTables));
  EXPECT_EQ(columnsOf(db, "simulations"), kSimulationColumns);
  std::string name;
  ASSERT_EQ(testsupport::rowOf(db.queryRow("SELECT name FROM simulations WHERE id = 1", {}, {&name})), "row");
  EXPECT_EQ(name, "simulation_1");
}

TEST(InitDBConnection, OlderTableGainsTheMissingColumnsAtTheEnd) {
  TempDir dir;
  {
    sql::Database db(dir / "tarnwell.db");
    // Lacks config, search_time and total_time. ALTER TABLE can only append, so config ends up
    // behind created_at here, unlike in kSimulationColumns; SQL on this table can't count on
    // column positions.
    ASSERT_TRUE(db.execute("CREATE TABLE simulations (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                           "\"name\" TEXT UNIQUE, \"created_at\" DATETIME DEFAULT CURRENT_TIMESTAMP)").ok());
  }
  Start s = startIn(dir.path());
  EXPECT_EQ(s.exitStatus, 0);
  EXPECT_EQ(s.stderrText, "");
  sql::Database db(dir / "tarnwell.db");
  EXPECT_EQ(columnsOf(db, "simulations"),
            (std::vector<std::string>{"id INTEGER", "name TEXT", "created_at DATETIME", "config TEXT",
                                      "search_time REAL", "total_time REAL"}));
  EXPECT_EQ(columnsOf(db, "resources"), kResourceColumns);
}

// One log line holding the error text alone, then exit status 1.
void expectFatalLine(const Start& s, const std::string& textPattern) {
  EXPECT_EQ(s.exitStatus, 1);
  // regex_match has to cover the whole text, so a second log line fails the check. textPattern
  // goes into the regex as it is: a message with special characters would need escaping by the
  // caller.
  EXPECT_TRUE(std::regex_match(s.stderrText,
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + textPattern + "\n")))
      << s.stderrText;
}

TEST(InitDBConnection, UnopenableFileIsFatal) {
  TempDir parent;
  // A directory inside the temporary one, so the child can remove it and parent still has its own
  // to clean up.
  std::string dir = parent / "gone";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  Start s = startIn(dir, /*removeDir=*/true);
  expectFatalLine(s, "unable to open database file: no such file or directory");
}

TEST(InitDBConnection, FileThatIsNotADatabaseIsFatal) {
  TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the child starts. SQLite checks the header when it first reads the file, not on opening it, so
  // this error comes from a later step than the one above.
  std::ofstream(dir / "tarnwell.db") << std::string(4096, 'x');
  expectFatalLine(startIn(dir.path()), "file is not a database");
}

TEST(InitDBConnection, FailingResourcesTableIsFatal) {
  TempDir dir;
  {
    // An index already named "resources" makes that CREATE TABLE fail.
    sql::Database db(dir / "tarnwell.db");
    ASSERT_TRUE(db.execute("CREATE TABLE other (x)").ok());
    // Tables and indexes share one set of names in SQLite, and IF NOT EXISTS lets pass an existing
    // table but not an index of that name.
    ASSERT_TRUE(db.execute("CREATE INDEX resources ON other(x)").ok());
  }
  expectFatalLine(startIn(dir.path()), "there is already an index named resources");
}

}  // namespace
