/*
 * Steps a cursor and drops it as soon as it ends or fails; a null cursor_ is the closed state,
 * which is checked before the cursor is used.
 */
#include "sql/rows.h"

#include "sql/cursor.h"

namespace sql {

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
  if (!cursor_) return false;
  base::Result<Cursor::Step> step = cursor_->step();
  if (step.ok() && *step == Cursor::Row) return true;
  // Kept outside the cursor, so the failure can still be read after close() has destroyed it.
  if (!step.ok()) status_ = step.failure();
  close();  // gives the connection back as soon as nothing more can come
  return false;
}

base::Status Rows::scan(std::span<const Dest> dests) {
  if (!cursor_) return base::fail("sql: Rows are closed");
  return cursor_->scan(dests);
}

int64_t Rows::integerAt(int column) const { return cursor_ ? cursor_->integerAt(column) : 0; }
double Rows::realAt(int column) const { return cursor_ ? cursor_->realAt(column) : 0; }

void Rows::close() { cursor_.reset(); }

}  // namespace sql
