// A running query: its statement and the lease on the connection it runs on.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/outcome.h"
#include "sql/pool.h"
#include "sql/values.h"

namespace sql {

class Cursor {
 public:
  enum Step { Row, End };

  Cursor(std::shared_ptr<Lease> lease, Statement stmt)
      : lease_(std::move(lease)), stmt_(std::move(stmt)) {}

  base::Result<Step> step();
  base::Status scan(std::span<const Dest> dests) const;
  int64_t integerAt(int column) const { return onRow_ ? sqlite3_column_int64(stmt_.get(), column) : 0; }
  double realAt(int column) const { return onRow_ ? sqlite3_column_double(stmt_.get(), column) : 0; }

 private:
  // Declared first so the statement is reset before the connection goes back.
  std::shared_ptr<Lease> lease_;
  Statement stmt_;
  bool onRow_ = false;
};

// The three operations on one connection; Database and Session lend theirs.
base::Result<Executed> executeOn(Connection& conn, std::string_view sql, const std::vector<Param>& params);
base::Result<Found> queryRowOn(Connection& conn, std::string_view sql, const std::vector<Param>& params,
                               const std::vector<Dest>& dests);
base::Result<ValuePart> readPartOn(Connection& conn, const ValueAt& at, int64_t offset, size_t count);
// Fails when the statement can't be prepared or bound.
base::Result<std::unique_ptr<Cursor>> openCursor(std::shared_ptr<Lease> lease, std::string_view sql,
                                                  const std::vector<Param>& params);

}  // namespace sql
