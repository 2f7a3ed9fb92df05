// A running query: its statement and the lease on the connection it runs on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/outcome.h"
#include "sql/pool.h"
#include "sql/values.h"

namespace sql {

class Cursor {
 public:
  enum Step { Row, End, Error };

  Cursor(std::shared_ptr<Lease> lease, Statement stmt)
      : lease_(std::move(lease)), stmt_(std::move(stmt)) {}

  Step step(std::string* error);
  Outcome scan(const std::vector<Dest>& dests) const;

 private:
  // Declared first so the statement is reset before the connection goes back.
  std::shared_ptr<Lease> lease_;
  Statement stmt_;
  bool onRow_ = false;
};

// The three operations on one connection; Database and Session lend theirs.
ExecOutcome executeOn(Connection& conn, std::string_view sql, const std::vector<Param>& params);
Outcome queryRowOn(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                   const std::vector<Dest>& dests);
// Null with *error set when the statement can't be prepared or bound.
std::unique_ptr<Cursor> openCursor(std::shared_ptr<Lease> lease, std::string_view sql,
                                   const std::vector<Param>& params, std::string* error);

}  // namespace sql
