// The shared budget of unfinished heads: past it, the holdings of most go
// first, and only as many as needed.
#include <gtest/gtest.h>

#include <vector>

#include "http/head_budget.h"

namespace {

struct Case {
  const char* what;
  std::vector<size_t> held;        // in the order they are held
  std::vector<bool> evictedAfter;  // of each holding, once all are held
};

TEST(HeadBudgetTest, ClosesTheLargestFirstUntilTheRestFit) {
  const Case cases[] = {
      {"within the limit", {40, 30, 30}, {false, false, false}},
      {"the largest goes", {30, 50, 30}, {false, true, false}},
      {"the newest when it is the largest", {30, 30, 60}, {false, false, true}},
      {"as many as needed", {60, 50, 40, 20}, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    http::HeadBudget budget(100);
    std::vector<http::HeadHolding> holdings(c.held.size());
    for (size_t i = 0; i < c.held.size(); ++i) budget.hold(holdings[i], c.held[i]);
    size_t kept = 0;
    for (size_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ(holdings[i].evicted.load(), c.evictedAfter[i]) << c.what << ", holding " << i;
      if (!c.evictedAfter[i]) kept += c.held[i];
    }
    EXPECT_EQ(budget.heldBytes(), kept) << c.what;
  }
}

TEST(HeadBudgetTest, AHoldingThatShrinksOrEndsGivesItsRoomBack) {
  http::HeadBudget budget(100);
  http::HeadHolding a, b;
  budget.hold(a, 80);
  budget.hold(a, 10);  // its head was compacted
  budget.hold(b, 90);
  EXPECT_FALSE(a.evicted.load());
  EXPECT_FALSE(b.evicted.load());
  budget.release(b);
  EXPECT_EQ(budget.heldBytes(), 10u);
  budget.release(a);
  EXPECT_EQ(budget.heldBytes(), 0u);
}

}  // namespace
