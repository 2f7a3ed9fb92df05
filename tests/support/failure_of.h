// Test helper: a result's failure text, or nothing when it succeeded, so that
// one EXPECT_EQ checks both the outcome and the text.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace testsupport {

template <class T>
std::optional<std::string> failureOf(const base::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace testsupport
