// Results as text, so an expectation that fails shows what went wrong.
#pragma once

#include <string>

#include "base/result.h"
#include "sql/outcome.h"

namespace testsupport {

// "ok", or the failure's text.
template <class T>
std::string textOf(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

// What a one-row query gave: "row", "no row", or the failure's text.
inline std::string rowOf(const base::Result<sql::Found>& r) {
  if (!r.ok()) return r.error();
  return *r == sql::Found::Row ? "row" : "no row";
}

}  // namespace testsupport
