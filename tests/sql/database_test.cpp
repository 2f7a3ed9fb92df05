/*
 * Exercises the SQLite wrapper end to end against a real database file in a temporary directory.
 * The fixture gives each of its tests a new file with two tables, a typed simulations table and an
 * untyped loose one. Values go in as bound parameters and come back through queryRow, or through a
 * query with next and scan, into destinations passed by pointer. The helpers rowOf and textOf turn
 * a result into text such as "row", "no row", "ok" or the error message, so outcomes are compared
 * as exact strings. The last two tests do without the fixture because their databases cannot be
 * used.
 */
#include "sql/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace sql {
namespace {

using testsupport::rowOf;
using testsupport::TempDir;
using testsupport::textOf;

// The catalogue's simulations table, as the server creates it.
constexpr const char* kSimulations =
    "CREATE TABLE simulations (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"name\" TEXT UNIQUE, \"config\" TEXT, \"created_at\" DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "search_time REAL, total_time REAL)";

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // directory or tables.
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(db.execute(kSimulations).ok());
    // A column without a declared type keeps every value as it was bound.
    ASSERT_TRUE(db.execute("CREATE TABLE loose (v)").ok());
  }

  // Returns the new row's id, or 0 when the insert fails. The check is an EXPECT because a fatal
  // ASSERT cannot be used in a function that returns a value.
  int64_t insertName(const std::string& name) {
    base::Result<Executed> out = db.execute("INSERT INTO simulations(name) VALUES(?)", {name});
    EXPECT_EQ(textOf(out), "ok");
    return out.ok() ? out->lastInsertId : 0;
  }

  // Reports the storage class SQLite really used for the value. Only the first row is read, so
  // callers empty the table before inserting the value they ask about.
  std::string typeOfLoose() {
    std::string type;
    EXPECT_EQ(rowOf(db.queryRow("SELECT typeof(v) FROM loose", {}, {&type})), "row");
    return type;
  }

  // The order of these two members matters: db takes its path from dir, so dir must be constructed
  // first. Destruction runs in reverse, so the database goes before its directory.
  TempDir dir;
  Database db{dir / "test.db"};
};

TEST_F(DatabaseTest, CreatingTheHandleTouchesNoFile) {
  TempDir other;
  // Constructing the handle only records the path. The first statement opens the database, and
  // that is when the file appears.
  Database lazy(other / "lazy.db");
  EXPECT_FALSE(std::filesystem::exists(other / "lazy.db"));
  EXPECT_TRUE(lazy.execute("CREATE TABLE t (x)").ok());
  EXPECT_TRUE(std::filesystem::exists(other / "lazy.db"));
}

TEST_F(DatabaseTest, BindsEachParameterKind) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit the
  // type as a literal. The string with a null byte inside is built with an explicit length of 3
  // for the same kind of reason: without it, construction would stop after "a".
  struct Case {
    Param param;
    const char* type;
    const char* text;
  } cases[] = {
      {std::string("7"), "text", "7"},
      {std::string(""), "text", ""},
      {std::string("a\0b", 3), "text", "a\0b"},
      {int64_t(-9223372036854775807 - 1), "integer", "-9223372036854775808"},
      {2.5, "real", "2.5"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.execute("DELETE FROM loose").ok());
    ASSERT_TRUE(db.execute("INSERT INTO loose(v) VALUES(?)", {c.param}).ok());
    EXPECT_EQ(typeOfLoose(), c.type);
    std::string text;
    int64_t length = -1;
    // The cast to BLOB makes length count bytes. On TEXT it counts characters up to the first
    // null, which would give 1 instead of 3 for "a\0b".
    ASSERT_EQ(rowOf(db.queryRow("SELECT v, length(CAST(v AS BLOB)) FROM loose", {}, {&text, &length})), "row");
    // Text cases compare with the parameter itself, since the C string in c.text would end at the
    // inner null. Numbers have no such problem and use their expected decimal text.
    std::string expected = std::holds_alternative<std::string>(c.param)
                               ? std::get<std::string>(c.param) : std::string(c.text);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(length, int64_t(expected.size()));
  }
}

TEST_F(DatabaseTest, EmptyTextIsStoredAsZeroLengthTextNotNull) {
  int64_t id = insertName("");
  int64_t isNull = -1, length = -1;
  // The destinations start with values the query cannot return, so one that was never written
  // would show up as "unset" or -1.
  std::string type, name = "unset";
  base::Result<Found> o =
      db.queryRow("SELECT name IS NULL, typeof(name), length(name), name FROM simulations WHERE id = ?", {id},
                  {&isNull, &type, &length, &name});
  ASSERT_EQ(rowOf(o), "row");
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(type, "text");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(name, "");
}

TEST_F(DatabaseTest, NullIntoRequiredTextFailsWithScanError) {
  ASSERT_TRUE(db.execute("INSERT INTO simulations(name) VALUES(NULL)").ok());
  // Column 0 holds a valid id of 1. That id is still 0 afterwards shows that a good conversion is
  // not written out before the whole row has succeeded.
  int64_t id = 0;
  std::string name = "before";
  base::Result<Found> o = db.queryRow("SELECT id, name FROM simulations", {}, {&id, &name});
  EXPECT_EQ(rowOf(o),
            "sql: Scan error on column index 1, name \"name\": converting NULL to string is unsupported");
  // A failed row leaves every destination as it was.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(name, "before");
}

TEST_F(DatabaseTest, FailedScanAffectsThatRowOnly) {
  insertName("first");
  // A UNIQUE column still accepts NULL, so this row is stored between the two good ones and fails
  // only when it is read into a plain string.
  ASSERT_TRUE(db.execute("INSERT INTO simulations(name) VALUES(NULL)").ok());
  insertName("third");
  base::Result<Rows> rows = db.query("SELECT id, name FROM simulations ORDER BY id", {});
  ASSERT_EQ(textOf(rows), "ok");
  std::vector<std::string> names, failures;
  while (rows->next()) {
    int64_t id;
    std::string name;
    // The error belongs to this call alone: the loop goes on to the third row, and status() still
    // reports "ok" at the end.
    base::Status read = rows->scan({&id, &name});
    if (read.ok()) names.push_back(name);
    else failures.push_back(read.error());
  }
  EXPECT_EQ(textOf(rows->status()), "ok");
  EXPECT_EQ(names, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(failures, std::vector<std::string>{
      "sql: Scan error on column index 1, name \"name\": converting NULL to string is unsupported"});
}

// Rows of more columns than are converted on the stack take another path:
// every column still arrives, and a failure in the last leaves them all.
TEST_F(DatabaseTest, WideRowsReadEveryColumnOrNone) {
  // Both endings make ten columns. With NULL the failure comes at index 9, after nine integers
  // that convert without trouble, which is the hardest place to keep the destinations unchanged.
  for (const char* last : {"'ten'", "NULL"}) {
    SCOPED_TRACE(last);
    base::Result<Rows> rows =
        db.query(std::string("SELECT 1, 2, 3, 4, 5, 6, 7, 8, 9, ") + last + " AS tenth", {});
    ASSERT_EQ(textOf(rows), "ok");
    ASSERT_TRUE(rows->next());
    std::vector<int64_t> numbers(9, -1);
    std::string tenth = "untouched";
    base::Status read = rows->scan({&numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4],
                                    &numbers[5], &numbers[6], &numbers[7], &numbers[8], &tenth});
    if (std::string(last) == "NULL") {
      EXPECT_EQ(read.error(),
                "sql: Scan error on column index 9, name \"tenth\": converting NULL to string is unsupported");
      EXPECT_EQ(numbers, std::vector<int64_t>(9, -1));
      EXPECT_EQ(tenth, "untouched");
    } else {
      EXPECT_EQ(textOf(read), "ok");
      EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
      EXPECT_EQ(tenth, "ten");
    }
  }
}

TEST_F(DatabaseTest, NullsIntoEachDestination) {
  ASSERT_TRUE(db.execute("INSERT INTO simulations(name) VALUES('n')").ok());
  // The optionals start out filled, so nullopt afterwards proves that NULL clears a destination
  // and does not just skip it.
  std::optional<std::string> config = "x";
  std::optional<double> searchTime = 1.0;
  ASSERT_EQ(rowOf(db.queryRow("SELECT config, search_time FROM simulations", {}, {&config, &searchTime})), "row");
  EXPECT_EQ(config, std::nullopt);
  EXPECT_EQ(searchTime, std::nullopt);

  // A plain integer has no way to express absence, so the same NULL is an error here.
  int64_t n = 5;
  base::Result<Found> o = db.queryRow("SELECT search_time FROM simulations", {}, {&n});
  EXPECT_EQ(rowOf(o),
            "sql: Scan error on column index 0, name \"search_time\": converting NULL to int64 is unsupported");
}

TEST_F(DatabaseTest, ColumnNamesInScanErrorsAreQuotedWithEscapes) {
  // Two layers of quoting meet in this table. In the first case SQL reads the doubled quote as
  // one, so the column is named a"b\c, and the message must show "a\"b\\c". The control byte 1 and
  // the invalid UTF-8 byte 0xff appear as \x01 and \xff, while a valid two-byte character passes
  // through unchanged.
  struct Case {
    const char* select;
    const char* name;
  } cases[] = {
      {"SELECT NULL AS \"a\"\"b\\c\"", "\"a\\\"b\\\\c\""},
      {"SELECT NULL AS \"tab\there\"", "\"tab\\there\""},
      {"SELECT NULL AS \"nl\nx\x01\"", "\"nl\\nx\\x01\""},
      {"SELECT NULL AS \"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"SELECT NULL AS \"bad\xff\"", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    std::string s;
    base::Result<Found> o = db.queryRow(c.select, {}, {&s});
    EXPECT_EQ(rowOf(o), std::string("sql: Scan error on column index 0, name ") + c.name +
                           ": converting NULL to string is unsupported");
  }
}

TEST_F(DatabaseTest, TextIdsMatchIntegerIdByAffinity) {
  int64_t seven = 0;
  // The table is new, so the ids run from 1 to 7 and the last name carries the same number as its
  // id.
  for (int i = 1; i <= 7; ++i) seven = insertName("simulation_" + std::to_string(i));
  ASSERT_EQ(seven, 7);
  // The id column has INTEGER affinity, so SQLite tries to turn the bound text into a number
  // before comparing. "007", " 7 " and "7e0" all become 7 and match. "7.5" becomes a number that
  // differs from 7, and "7abc" or "0x7" is not a well-formed decimal number, so it stays text and
  // equals no id.
  struct Case {
    const char* idStr;
    bool found;
  } cases[] = {
      {"7", true}, {"007", true}, {" 7 ", true}, {"+7", true}, {"7.0", true}, {"7e0", true},
      {"abc", false}, {"", false}, {"7abc", false}, {"7.5", false}, {"0x7", false}, {"- 7", false},
  };
  for (const auto& c : cases) {
    int64_t id = 0;
    std::string name;
    base::Result<Found> o =
        db.queryRow("SELECT id, name FROM simulations WHERE id = ?", {std::string(c.idStr)}, {&id, &name});
    if (c.found) {
      EXPECT_EQ(rowOf(o), "row") << "'" << c.idStr << "'";
      EXPECT_EQ(id, 7) << c.idStr;
      EXPECT_EQ(name, "simulation_7") << c.idStr;
    } else {
      EXPECT_EQ(rowOf(o), "no row") << "'" << c.idStr << "'";
    }
  }
}

TEST_F(DatabaseTest, TextIdStoredIntoIntegerColumnBecomesInteger) {
  ASSERT_TRUE(db.execute("CREATE TABLE resources (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                         "\"simulation_id\" INTEGER, \"filename\" TEXT)").ok());
  // The column's INTEGER affinity converts the text "007" when it is stored, so the leading zeros
  // are lost and 7 is read back.
  ASSERT_TRUE(db.execute("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)",
                         {std::string("007"), std::string("a.txt")}).ok());
  std::string type;
  int64_t simId = 0;
  ASSERT_EQ(rowOf(db.queryRow("SELECT typeof(simulation_id), simulation_id FROM resources", {}, {&type, &simId})),
            "row");
  EXPECT_EQ(type, "integer");
  EXPECT_EQ(simId, 7);
}

TEST_F(DatabaseTest, DateKindColumnsReadAsRfc3339) {
  // Text without a zone is taken as UTC and gets a Z, while an explicit offset is kept. Trailing
  // zeros of a fraction are dropped, so .250 becomes .25. Text that cannot be parsed, including
  // the empty string, reads as the first instant of year 1 and is not an error.
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {
      {"2025-03-04 05:06:07", "2025-03-04T05:06:07Z"},
      {"2025-03-04 05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04 05:06:07.250", "2025-03-04T05:06:07.25Z"},
      {"2025-03-04T05:06:07+02:00", "2025-03-04T05:06:07+02:00"},
      {"not a time", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The stored text also serves as the name, which is UNIQUE, so two cases may not share the
    // same text.
    int64_t id = insertName(c.stored);
    ASSERT_TRUE(db.execute("UPDATE simulations SET created_at = ? WHERE id = ?", {std::string(c.stored), id}).ok());
    std::string created;
    std::optional<std::string> optional;
    // The same column is selected twice to check that plain and optional strings get the same
    // conversion.
    ASSERT_EQ(rowOf(db.queryRow("SELECT created_at, created_at FROM simulations WHERE id = ?", {id},
                            {&created, &optional})), "row");
    EXPECT_EQ(created, c.read) << c.stored;
    EXPECT_EQ(optional, c.read) << c.stored;
  }
}

TEST_F(DatabaseTest, CurrentTimestampReadsBackInUtcWithZ) {
  int64_t id = insertName("now");
  std::string created, raw;
  // Appending an empty string turns the second column into an expression, which gives the test the
  // stored text to derive its expectation from.
  ASSERT_EQ(rowOf(db.queryRow("SELECT created_at, created_at || '' FROM simulations WHERE id = ?", {id},
                          {&created, &raw})), "row");
  // An expression has no declared type, so it comes back as stored.
  EXPECT_TRUE(std::regex_match(raw, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << raw;
  std::string expected = raw;
  // Index 10 is the blank between date and time: "2025-03-04" fills indexes 0 to 9.
  expected[10] = 'T';
  EXPECT_EQ(created, expected + "Z");
}

TEST_F(DatabaseTest, OnlyExactDateTypeNamesAreDateKind) {
  // The declared type must match as a whole, in either case of letters. DATETIME2 and TIMESTAMP
  // WITH TIME ZONE only begin with a date type's name and are read as plain text, as is a column
  // with no type.
  struct Case {
    const char* declared;
    bool dateKind;
  } cases[] = {
      {"DATE", true}, {"datetime", true}, {"TimeStamp", true}, {"DATETIME", true},
      {"TEXT", false}, {"DATETIME2", false}, {"TIMESTAMP WITH TIME ZONE", false}, {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS d").ok());
    ASSERT_TRUE(db.execute(std::string("CREATE TABLE d (t ") + c.declared + ")").ok()) << c.declared;
    // This inserts two rows, not two columns, so the loop below reads the text first and the
    // integer second.
    ASSERT_TRUE(db.execute("INSERT INTO d VALUES(?), (?)", {std::string("2025-03-04 05:06:07"), int64_t(42)}).ok());
    base::Result<Rows> rows = db.query("SELECT t FROM d ORDER BY rowid", {});
    ASSERT_EQ(textOf(rows), "ok");
    std::vector<std::string> read;
    while (rows->next()) {
      std::string s;
      ASSERT_EQ(textOf(rows->scan({&s})), "ok");
      read.push_back(s);
    }
    // Only TEXT becomes a point in time; an integer keeps its decimal text.
    std::string first = c.dateKind ? "2025-03-04T05:06:07Z" : "2025-03-04 05:06:07";
    EXPECT_EQ(read, (std::vector<std::string>{first, "42"})) << c.declared;
  }
}

// One stored value into one kind of destination.
struct ConversionCase {
  Param stored;
  int dest;  // 0 integer, 1 required text, 2 optional text, 3 optional number
  std::string expect;  // the value's text, "absent", or the reason of the error
  bool fails;
};

// Returns the destination as text and puts the row's result in outcome. After a failed read the
// returned text is only the destination's starting value, so callers must look at outcome first.
std::string readInto(Database& db, int dest, std::string* outcome) {
  const char* sql = "SELECT v FROM loose";
  int64_t n = 0;
  std::string s;
  std::optional<std::string> os;
  std::optional<double> od;
  switch (dest) {
    case 0: *outcome = rowOf(db.queryRow(sql, {}, {&n})); return std::to_string(n);
    case 1: *outcome = rowOf(db.queryRow(sql, {}, {&s})); return s;
    case 2: *outcome = rowOf(db.queryRow(sql, {}, {&os})); return os ? *os : "absent";
    // The optional number leaves the switch without returning and is formatted below, since %g
    // gives the short forms the table expects: 3 and 2.5.
    default: *outcome = rowOf(db.queryRow(sql, {}, {&od}));
  }
  if (!od) return "absent";
  char buf[32];
  snprintf(buf, sizeof buf, "%g", *od);
  return buf;
}

TEST_F(DatabaseTest, ConvertsStoredValuesOrExplainsWhyNot) {
  // Text must be a complete integer to convert, with at most a sign in front. " 7" and "7.0"
  // therefore fail here, although SQLite's own comparison in the id test accepts such forms. A
  // real converts only when it is whole and fits, so 7.0 gives 7 while 7.5 and 1e300 fail. Text of
  // twenty nines is well formed but above 9223372036854775807, so it gets the separate out of
  // range reason.
  const ConversionCase cases[] = {
      {int64_t(42), 0, "42", false},
      {std::string("42"), 0, "42", false},
      {std::string("-42"), 0, "-42", false},
      {std::string("+42"), 0, "42", false},
      {7.0, 0, "7", false},
      {std::string("abc"), 0, "converting text \"abc\" to int64: invalid syntax", true},
      {std::string(""), 0, "converting text \"\" to int64: invalid syntax", true},
      {std::string(" 7"), 0, "converting text \" 7\" to int64: invalid syntax", true},
      {std::string("7.0"), 0, "converting text \"7.0\" to int64: invalid syntax", true},
      {std::string("99999999999999999999"), 0,
       "converting text \"99999999999999999999\" to int64: value out of range", true},
      {7.5, 0, "converting real 7.5 to int64: invalid syntax", true},
      {1e300, 0, "converting real 1e+300 to int64: invalid syntax", true},
      {int64_t(-3), 1, "-3", false},
      {2.5, 1, "2.5", false},
      {std::string("as is"), 1, "as is", false},
      {std::string("2025-03-04 05:06:07"), 1, "2025-03-04 05:06:07", false},
      {int64_t(3), 2, "3", false},
      {std::string(""), 2, "", false},
      {int64_t(3), 3, "3", false},
      {2.5, 3, "2.5", false},
      {std::string("2.5"), 3, "2.5", false},
      {std::string("abc"), 3, "converting text \"abc\" to float64: invalid syntax", true},
  };
  for (const auto& c : cases) {
    // readInto takes the first row, so the previous case's value must be gone before this one is
    // inserted.
    ASSERT_TRUE(db.execute("DELETE FROM loose").ok());
    ASSERT_TRUE(db.execute("INSERT INTO loose(v) VALUES(?)", {c.stored}).ok());
    std::string outcome;
    std::string got = readInto(db, c.dest, &outcome);
    if (c.fails) {
      EXPECT_EQ(outcome, "sql: Scan error on column index 0, name \"v\": " + c.expect);
    } else {
      EXPECT_EQ(outcome, "row");
      EXPECT_EQ(got, c.expect);
    }
  }
}

TEST_F(DatabaseTest, PointInTimeIntoANumberIsRefused) {
  int64_t id = insertName("t");
  int64_t n;
  std::optional<double> d;
  base::Result<Found> a = db.queryRow("SELECT created_at FROM simulations WHERE id = ?", {id}, {&n});
  base::Result<Found> b = db.queryRow("SELECT created_at FROM simulations WHERE id = ?", {id}, {&d});
  // The column was filled by its CURRENT_TIMESTAMP default, so the middle of the message changes
  // with the clock and only its two ends can be compared.
  EXPECT_TRUE(rowOf(a).starts_with("sql: Scan error on column index 0, name \"created_at\": converting point in time "))
      << rowOf(a);
  EXPECT_TRUE(rowOf(a).ends_with("to int64 is unsupported")) << rowOf(a);
  EXPECT_TRUE(rowOf(b).ends_with("to float64 is unsupported")) << rowOf(b);
}

TEST_F(DatabaseTest, QueryRowTakesTheFirstRowOrReportsNone) {
  insertName("a");
  insertName("b");
  std::string name;
  // Descending order makes "b" the first row although "a" was inserted first, and the second row
  // is simply ignored. Finding no row is a successful outcome of its own, not an error.
  ASSERT_EQ(rowOf(db.queryRow("SELECT name FROM simulations ORDER BY id DESC", {}, {&name})), "row");
  EXPECT_EQ(name, "b");
  base::Result<Found> none = db.queryRow("SELECT name FROM simulations WHERE name = ?", {std::string("zz")}, {&name});
  EXPECT_EQ(rowOf(none), "no row");
}

TEST_F(DatabaseTest, ExecuteReportsInsertedIdAndChanges) {
  EXPECT_EQ(insertName("a"), 1);
  EXPECT_EQ(insertName("b"), 2);
  ASSERT_TRUE(db.execute("DELETE FROM simulations WHERE id = ?", {int64_t(2)}).ok());
  // AUTOINCREMENT never hands out a deleted id again.
  EXPECT_EQ(insertName("c"), 3);
  base::Result<Executed> out = db.execute("UPDATE simulations SET total_time = ?", {1.5});
  ASSERT_EQ(textOf(out), "ok");
  // The update has no WHERE clause, so it touches both remaining rows, "a" and "c".
  EXPECT_EQ(out->changes, 2);
}

TEST_F(DatabaseTest, StatementFailuresCarrySqliteMessages) {
  insertName("dup");
  // The first statement is valid and fails only when it runs against the "dup" row. The others are
  // refused for their syntax, a missing table, a wrong number of parameters or a second statement.
  struct Case {
    const char* sql;
    std::vector<Param> params;
    const char* error;
  } cases[] = {
      {"INSERT INTO simulations(name) VALUES(?)", {std::string("dup")},
       "UNIQUE constraint failed: simulations.name"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT 1", {int64_t(1)}, "sql: expected 0 arguments, got 1"},
      {"SELECT 1; SELECT 2", {}, "sql: only one statement per call is supported"},
  };
  // Each case goes through execute, queryRow and query, and must give the same message by every
  // route. The failing insert leaves no row behind, so the later routes meet the same table.
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(db.execute(c.sql, c.params)), c.error) << c.sql;
    int64_t n;
    EXPECT_EQ(rowOf(db.queryRow(c.sql, c.params, {&n})), c.error) << c.sql;
    // Preparing fails at once; running fails on the first next().
    base::Result<Rows> rows = db.query(c.sql, c.params);
    if (rows.ok()) {
      EXPECT_FALSE(rows->next());
      EXPECT_EQ(textOf(rows->status()), c.error) << c.sql;
    } else {
      EXPECT_EQ(rows.error(), c.error) << c.sql;
    }
  }
}

TEST_F(DatabaseTest, PartsOfAValueAreReadFromAnyOffsetAndAGoneRowFails) {
  // The braces mark the two ends, so a part read from a wrong offset at either end would differ
  // from the expected bytes.
  std::string config(100'000, 'c');
  config[0] = '{';
  config.back() = '}';
  ASSERT_EQ(textOf(db.execute("INSERT INTO simulations(name, config) VALUES('a', ?)", {config})), "ok");
  ASSERT_EQ(textOf(db.execute("INSERT INTO simulations(name) VALUES('no config')")), "ok");
  // The last member is the rowid. This is the first row of a new table, so its id is 1.
  const ValueAt at{"simulations", "config", 1};
  // Asking past the end is allowed: offset 99,998 with a count of 10 yields the 2 bytes that are
  // left, and an offset equal to the size yields none.
  struct Case {
    int64_t offset;
    size_t count;
    std::string want;
  } cases[] = {
      {0, 3, config.substr(0, 3)},
      {99'998, 10, "c}"},  // fewer at the end
      {100'000, 10, ""},
      {50'000, 100'000, config.substr(50'000)},
  };
  for (const Case& c : cases) {
    base::Result<ValuePart> part = db.readPart(at, c.offset, c.count);
    ASSERT_EQ(textOf(part), "ok") << c.offset;
    EXPECT_EQ(part->bytes, c.want) << c.offset;
    // The size is that of the whole value, however few bytes were asked for.
    EXPECT_EQ(part->size, 100'000);
  }
  // Inside a session's read, the same bytes as its rows see.
  Session session = db.session();
  base::Result<Rows> rows = session.query("SELECT id FROM simulations", {});
  ASSERT_TRUE(rows.ok() && rows->next());
  base::Result<ValuePart> inRead = session.readPart(at, 1, 2);
  ASSERT_EQ(textOf(inRead), "ok");
  EXPECT_EQ(inRead->bytes, "cc");
  // An open cursor keeps a read lock on the file. The delete below runs on another connection,
  // because the session still has its own, and under the rollback journal it would have to wait
  // for that lock.
  rows->close();

  EXPECT_NE(textOf(db.readPart({"simulations", "config", 2}, 0, 1)), "ok");  // NULL
  ASSERT_EQ(textOf(db.execute("DELETE FROM simulations WHERE id = 1")), "ok");
  EXPECT_EQ(textOf(db.readPart(at, 0, 1)), "no such rowid: 1");
}

TEST_F(DatabaseTest, TrailingSemicolonAndBlanksAreAccepted) {
  EXPECT_TRUE(db.execute("PRAGMA busy_timeout = 5000;").ok());
  // Blanks after the semicolon do not count as a second statement, unlike the text "SELECT 1;
  // SELECT 2", which is refused.
  EXPECT_TRUE(db.execute("INSERT INTO loose(v) VALUES(1) ;  \n").ok());
  int64_t n = 0;
  EXPECT_TRUE(db.queryRow("SELECT COUNT(*) FROM loose;", {}, {&n}).ok());
  EXPECT_EQ(n, 1);
}

TEST_F(DatabaseTest, ScanWithWrongNumberOfDestinationsFails) {
  insertName("a");
  int64_t id;
  // Two columns meet one destination. The mismatch is an error, so a caller notices when its
  // column list and its variables drift apart.
  base::Result<Found> o = db.queryRow("SELECT id, name FROM simulations", {}, {&id});
  EXPECT_EQ(rowOf(o), "sql: expected 2 destination arguments in Scan, not 1");
}

TEST_F(DatabaseTest, ScanBeforeNextFails) {
  insertName("a");
  std::string name;
  base::Result<Rows> rows = db.query("SELECT name FROM simulations", {});
  ASSERT_EQ(textOf(rows), "ok");
  EXPECT_EQ(textOf(rows->scan({&name})), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(textOf(rows->scan({&name})), "ok");
  EXPECT_EQ(name, "a");
  // Reaching the end closes the rows, which is why the next scan reports them as closed and not as
  // missing a call to next.
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(textOf(rows->scan({&name})), "sql: Rows are closed");
}

// The plain numeric reads give the current row's values as stored, the
// largest integer a step may be included, and 0 where there is no row.
TEST_F(DatabaseTest, NumbersReadStraightFromTheCurrentRow) {
  ASSERT_TRUE(db.execute("CREATE TABLE points (step INTEGER NOT NULL, value REAL NOT NULL)").ok());
  // One statement inserts two rows. Reading by descending step brings the large integer first,
  // then the row with step 0.
  ASSERT_TRUE(db.execute("INSERT INTO points VALUES(?, ?), (?, ?)",
                         {int64_t{9007199254740991}, -0.125, int64_t{0}, 1e300}).ok());
  base::Result<Rows> rows = db.query("SELECT step, value FROM points ORDER BY step DESC", {});
  ASSERT_EQ(textOf(rows), "ok");
  EXPECT_EQ(rows->integerAt(0), 0);  // before the first row
  ASSERT_TRUE(rows->next());
  // This is 2^53 - 1, and it must come back exactly.
  EXPECT_EQ(rows->integerAt(0), 9007199254740991);
  EXPECT_EQ(rows->realAt(1), -0.125);
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->integerAt(0), 0);
  EXPECT_EQ(rows->realAt(1), 1e300);
  EXPECT_FALSE(rows->next());
  EXPECT_EQ(rows->realAt(1), 0);  // after the last
}

TEST(DatabaseOpen, UnopenableFileReportsTheSystemReason) {
  TempDir dir;
  // SQLite can create a missing file but not its missing parent directories. Construction still
  // succeeds, and the error comes with each later call.
  Database db(dir / "missing/sub/test.db");
  const std::string expected = "unable to open database file: no such file or directory";
  EXPECT_EQ(textOf(db.execute("CREATE TABLE t (x)")), expected);
  int64_t n;
  EXPECT_EQ(rowOf(db.queryRow("SELECT 1", {}, {&n})), expected);
  EXPECT_EQ(textOf(db.query("SELECT 1", {})), expected);
  // A connection that failed to open must not be put among the idle ones, where a later call would
  // pick it up.
  EXPECT_EQ(db.idleCount(), 0u);
}

TEST(DatabaseOpen, FileThatIsNotADatabase) {
  TempDir dir;
  FILE* f = fopen((dir / "junk.db").c_str(), "we");
  ASSERT_NE(f, nullptr);
  // The content matters: SQLite takes an empty file for a new database, but these bytes lack the
  // header it expects.
  for (int i = 0; i < 4096; ++i) fputc('x', f);
  fclose(f);
  Database db(dir / "junk.db");
  // The constructor has not read the file, so the first statement is what discovers the problem.
  EXPECT_EQ(textOf(db.execute("CREATE TABLE IF NOT EXISTS t (x)")), "file is not a database");
}

}  // namespace
}  // namespace sql
