#include "server/catalogue/simulation_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/result_text.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using server::catalogue::LockedSimulation;
using server::catalogue::lockSimulationById;
using server::catalogue::SimulationLocks;
using testsupport::rowOf;

// A store with simulation 1 named "a" and 2 named "b".
class SimulationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.execute("CREATE TABLE simulations (id INTEGER PRIMARY KEY, name TEXT UNIQUE)").ok());
    ASSERT_TRUE(db_.execute("INSERT INTO simulations(id, name) VALUES (1, 'a'), (2, 'b')").ok());
  }

  testsupport::TempDir dir_;
  sql::Database db_{dir_ / "tarnwell.db"};
  // Each test owns its locks, as each Catalogue does.
  server::catalogue::LockTable table_;
};

// Runs `take` on another thread; true when it got through within a short
// wait while the caller still holds what it holds. The thread is joined
// after `letGo` ran, so a blocked taker always finishes.
template <typename Take, typename LetGo>
bool passesWhileHeld(Take take, LetGo letGo) {
  std::atomic<bool> through = false;
  std::thread taker([&] {
    take();
    through = true;
  });
  std::this_thread::sleep_for(150ms);
  bool early = through;
  letGo();
  taker.join();
  EXPECT_TRUE(through);
  return early;
}

TEST_F(SimulationLockTest, NameLocksExcludeTheSameNameOnly) {
  struct Case {
    std::vector<std::string> held, wanted;
    bool waits;
  };
  const Case cases[] = {
      {{"a"}, {"a"}, true},
      {{"a"}, {"b"}, false},
      {{"a", "b"}, {"b"}, true},
      {{"x"}, {"y", "x"}, true},
      {{"A"}, {"a"}, false},  // names are bytes: case counts
  };
  for (const Case& c : cases) {
    auto held = std::make_unique<SimulationLocks>(table_, c.held);
    bool early = passesWhileHeld([&] { SimulationLocks wanted(table_, c.wanted); }, [&] { held.reset(); });
    EXPECT_EQ(early, !c.waits) << c.held[0] << " vs " << c.wanted[0];
  }
}

// Every text that selects row 1 takes the one lock of id 1.
TEST_F(SimulationLockTest, IdTextsOfOneRowShareOneLock) {
  for (std::string alias : {"1", "01", "1\t", "1\r", " 1 ", "+1", "1.0"}) {
    LockedSimulation first;
    ASSERT_EQ(rowOf(lockSimulationById(db_, table_, "1", first)), "row");
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.name, "a");
    LockedSimulation second;
    bool early = passesWhileHeld([&] { ASSERT_EQ(rowOf(lockSimulationById(db_, table_, alias, second)), "row"); },
                                 [&] { first.locks.release(); });
    EXPECT_FALSE(early) << "alias " << alias;
    EXPECT_EQ(second.id, 1);
  }
}

TEST_F(SimulationLockTest, NoRowAndStoreFailureHoldNothing) {
  LockedSimulation out;
  EXPECT_EQ(rowOf(lockSimulationById(db_, table_, "9", out)), "no row");
  EXPECT_EQ(rowOf(lockSimulationById(db_, table_, "abc", out)), "no row");
  ASSERT_TRUE(db_.execute("DROP TABLE simulations").ok());
  EXPECT_EQ(rowOf(lockSimulationById(db_, table_, "1", out)), "no such table: simulations");
}

// A rename that lands while the helper waits for the old name's lock sends
// it round again, to come back holding the new name.
TEST_F(SimulationLockTest, RenamedWhileWaitingLocksTheNewName) {
  auto oldName = std::make_unique<SimulationLocks>(table_, std::vector<std::string>{"a"});
  LockedSimulation out;
  std::thread helper([&] { ASSERT_EQ(rowOf(lockSimulationById(db_, table_, "1", out)), "row"); });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(db_.execute("UPDATE simulations SET name = 'c' WHERE id = 1").ok());
  oldName.reset();
  helper.join();
  EXPECT_EQ(out.name, "c");
  // It holds "c" and not "a".
  EXPECT_TRUE(passesWhileHeld([&] { SimulationLocks a(table_, {"a"}); }, [] {}));
  EXPECT_FALSE(passesWhileHeld([&] { SimulationLocks c(table_, {"c"}); }, [&] { out.locks.release(); }));
}

TEST_F(SimulationLockTest, DeletedWhileWaitingIsNoRow) {
  auto held = std::make_unique<SimulationLocks>(table_, std::vector<std::string>{"a"});
  std::promise<std::string> outcome;
  std::thread helper([&] {
    LockedSimulation out;
    outcome.set_value(rowOf(lockSimulationById(db_, table_, "1", out)));
  });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(db_.execute("DELETE FROM simulations WHERE id = 1").ok());
  held.reset();
  helper.join();
  EXPECT_EQ(outcome.get_future().get(), "no row");
  // Nothing stayed held: the name and the id are free again.
  EXPECT_TRUE(passesWhileHeld([&] { SimulationLocks a(table_, {"a"}, 1); }, [] {}));
}

// Holders naming the same locks in opposite orders, as two renames between
// the same two names do, never deadlock.
TEST_F(SimulationLockTest, OppositeOrdersNeverDeadlock) {
  auto hammer = [this](std::vector<std::string> names, int64_t id) {
    return std::async(std::launch::async, [this, names, id] {
      for (int i = 0; i < 2000; ++i) {
        SimulationLocks locks(table_, names, id);
      }
    });
  };
  auto one = hammer({"a", "b"}, 1);
  auto two = hammer({"b", "a"}, 1);
  auto three = hammer({"b"}, 2);
  for (auto* f : {&one, &two, &three}) {
    if (f->wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock";
      std::_Exit(1);  // the blocked threads can't be joined
    }
  }
}

}  // namespace
