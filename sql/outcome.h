// Results of statements: every operation carries its error text, no throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace sql {

// The text of the no-row outcome of a one-row query.
inline constexpr const char* kNoRowsText = "sql: no rows in result set";

// The result of reading a row (a one-row query or a cursor's scan).
// [[nodiscard]]: every caller either tests the outcome or says at its place
// why it is ignored.
struct [[nodiscard]] Outcome {
  enum Kind { Ok, NoRow, Failed } kind = Ok;
  std::string error;  // empty for Ok; kNoRowsText for NoRow

  bool ok() const { return kind == Ok; }
  bool noRow() const { return kind == NoRow; }

  static Outcome failed(std::string text) { return {Failed, std::move(text)}; }
  static Outcome noRows() { return {NoRow, kNoRowsText}; }
};

struct [[nodiscard]] ExecOutcome {
  bool ok = false;
  std::string error;
  int64_t lastInsertId = 0;  // the connection's last inserted rowid
  int64_t changes = 0;       // rows changed by this statement
};

}  // namespace sql
