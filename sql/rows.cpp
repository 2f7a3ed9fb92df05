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
  switch (cursor_->step(&error_)) {
    case Cursor::Row:
      return true;
    case Cursor::End:
    case Cursor::Error:
      break;
  }
  close();  // gives the connection back as soon as nothing more can come
  return false;
}

Outcome Rows::scan(std::vector<Dest> dests) {
  if (!cursor_) return Outcome::failed("sql: Rows are closed");
  return cursor_->scan(dests);
}

void Rows::close() { cursor_.reset(); }

}  // namespace sql
