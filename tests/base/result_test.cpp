/*
 * Exercises base::Result and base::Status through two helpers that succeed or fail on demand: a
 * success tests true and gives up its value, while a failure tests false and carries its text and
 * code.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

base::Result<int> parsePositive(int n) {
  if (n <= 0) return base::fail("not positive", 22);
  return n;
}

base::Status check(bool good) {
  // Passes no code, and StatusHasNoValue expects code() to read 0 for it.
  if (!good) return base::fail("bad");
  return {};
}

TEST(ResultTest, CarriesTheValueOrTheFailure) {
  base::Result<int> good = parsePositive(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  base::Result<int> bad = parsePositive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not positive");
  EXPECT_EQ(bad.code(), 22);
}

TEST(ResultTest, StatusHasNoValue) {
  EXPECT_TRUE(check(true).ok());
  base::Status failed = check(false);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "bad");
  EXPECT_EQ(failed.code(), 0);
}

TEST(ResultTest, MoveOnlyValuesMoveOut) {
  base::Result<std::unique_ptr<std::string>> r = std::make_unique<std::string>("kept");
  ASSERT_TRUE(r.ok());
  std::unique_ptr<std::string> taken = std::move(r).value();
  EXPECT_EQ(*taken, "kept");
}

}  // namespace
