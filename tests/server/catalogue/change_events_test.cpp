/*
 * Pins down the text and flow of the change stream: publish numbers events and keeps them in a
 * bounded ring, and a cursor made by start walks through them with read. A read that ends in
 * CaughtUp leaves its waiter listed, and the next publish or keepAlive wakes it; one that ends in
 * More has to be repeated. The tests fix the epoch so that whole ids can be compared as text. They
 * also cover resuming after a given id, cursors that fall behind the ring's limits, and publishing
 * from several threads.
 */
#include "server/catalogue/change_events.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using server::catalogue::Change;
using server::catalogue::ChangeEvents;

// First half of each id, before the dash; the number after it starts at 1 in each ChangeEvents.
// The resume test uses an epoch one lower to stand for another start, so change both together.
constexpr uint64_t kEpoch = 1798847400123456;

// Counts wakes so that a test can tell one from two. The count is atomic because the threaded test
// publishes on other threads while this waiter may be listed.
struct CountingWaiter : server::catalogue::ChangeWaiter {
  std::atomic<int> wakes{0};
  void wake() override { ++wakes; }
};

// Everything due to the cursor, read in one go.
std::string readAll(ChangeEvents& events, ChangeEvents::Cursor& cursor, const std::shared_ptr<CountingWaiter>& waiter) {
  // Stops at the first answer that isn't More. After CaughtUp the waiter is listed, so a test that
  // reads to the end has also asked for the next wake. TooFarBehind ends the loop too and shows
  // only as missing text.
  std::string out;
  while (events.read(cursor, out, 1 << 20, waiter) == ChangeEvents::Read::More) {}
  return out;
}

TEST(ChangeEvents, EventTextHasIdKindAndOneLineOfData) {
  struct Case {
    Change kind;
    server::catalogue::ChangeDetail detail;
    std::string text;
  };
  const Case cases[] = {
      {Change::Created, {}, "event: created\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\"}\n\n"},
      {Change::Timed, {{"search_time", 1.5}, {"total_time", int64_t(3)}},
       "event: timed\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\",\"search_time\":1.5,\"total_time\":3}\n\n"},
      {Change::Renamed, {{"from", std::string("old\r\nname")}},
       "event: renamed\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\",\"from\":\"old\\r\\nname\"}\n\n"},
      {Change::Deleted, {}, "event: deleted\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\"}\n\n"},
      {Change::Stored, {{"file", std::string("a.mp4")}},
       "event: stored\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\",\"file\":\"a.mp4\"}\n\n"},
      {Change::Records, {{"tags", true}}, "event: records\ndata: {\"id\":7,\"name\":\"wind\\n\\u003c1\\u003e\",\"tags\":true}\n\n"},
  };
  ChangeEvents events({}, kEpoch);
  std::string opening;
  // With no last id the opening is an id line alone. Nothing is published yet, so it ends in 0,
  // and a client that drops off before the first event still has an id to resume from.
  ChangeEvents::Cursor cursor = events.start(std::nullopt, opening);
  EXPECT_EQ(opening, "id: 1798847400123456-0\n\n");
  auto waiter = std::make_shared<CountingWaiter>();
  int number = 0;
  for (const Case& c : cases) {
    events.publish(c.kind, 7, "wind\n<1>", c.detail);
    ++number;
    // The name's line break is escaped: the data stays one line.
    EXPECT_EQ(readAll(events, cursor, waiter), "id: 1798847400123456-" + std::to_string(number) + "\n" + c.text);
  }
  EXPECT_EQ(events.lastId(), "1798847400123456-6");
}

TEST(ChangeEvents, ResumesInsideTheRingAndResetsOtherwise) {
  // The limits are events first, then bytes. The byte limit is far above six short events, so the
  // count of 4 alone decides what is dropped.
  ChangeEvents events({4, 1 << 20}, kEpoch);
  for (int i = 1; i <= 6; ++i) events.publish(Change::Created, i, "run");
  // The ring holds events 3 to 6: resuming after 2 is still whole.
  struct Case {
    std::optional<std::string> lastId;
    uint64_t next;  // 7: only what comes next
    bool reset;
  };
  // Resuming after 4 gives next 5 and no opening, since events 5 and 6 follow by themselves.
  // Resuming after 1 would need event 2, which is gone, so the client is reset. The ids have to
  // match in full: a trailing blank, a plus sign, a missing half or an overflowing number all
  // reset as well.
  const Case cases[] = {
      {std::nullopt, 7, false},
      {std::string(""), 7, false},
      {"1798847400123456-6", 7, false},
      {"1798847400123456-4", 5, false},
      {"1798847400123456-2", 3, false},
      {"1798847400123456-1", 7, true},   // older than the ring
      {"1798847400123456-7", 7, true},   // not given yet
      {"1798847400123455-4", 7, true},   // another start
      {"1798847400123456-", 7, true},
      {"-4", 7, true},
      {"1798847400123456-4 ", 7, true},
      {"1798847400123456-+4", 7, true},
      {"99999999999999999999999-4", 7, true},
      {"anything", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastId.value_or("(none)"));
    std::string opening;
    ChangeEvents::Cursor cursor = events.start(c.lastId, opening);
    EXPECT_EQ(cursor.next, c.next);
    // A reset carries the newest id and leaves the cursor at 7, so the events still in the ring
    // are skipped and the client's next resume starts from 6.
    if (c.reset) EXPECT_EQ(opening, "id: 1798847400123456-6\nevent: reset\ndata: {}\n\n");
    else if (!c.lastId || c.lastId->empty()) EXPECT_EQ(opening, "id: 1798847400123456-6\n\n");
    else EXPECT_EQ(opening, "");
  }
}

TEST(ChangeEvents, ReadsWholeEventsWithinTheRoomAndWakesAWaiterOnce) {
  ChangeEvents events({100, 1 << 20}, kEpoch);
  std::string opening;
  ChangeEvents::Cursor cursor = events.start(std::nullopt, opening);
  auto waiter = std::make_shared<CountingWaiter>();
  std::string out;
  // Two reads with nothing due, both with the same waiter: the second must not list it again, or
  // the publish below would wake it twice.
  EXPECT_EQ(events.read(cursor, out, 1000, waiter), ChangeEvents::Read::CaughtUp);
  EXPECT_EQ(events.read(cursor, out, 1000, waiter), ChangeEvents::Read::CaughtUp);
  events.publish(Change::Deleted, 1, "a");
  events.publish(Change::Deleted, 2, "b");
  // Listed once however often it looked, and woken once.
  EXPECT_EQ(waiter->wakes, 1);
  // A room smaller than one event still gets one whole event.
  EXPECT_EQ(events.read(cursor, out, 1, waiter), ChangeEvents::Read::More);
  EXPECT_EQ(out, "id: 1798847400123456-1\nevent: deleted\ndata: {\"id\":1,\"name\":\"a\"}\n\n");
  // Reading to the end lists the waiter again, which is why the third publish raises the count to
  // 2.
  EXPECT_EQ(readAll(events, cursor, waiter), "id: 1798847400123456-2\nevent: deleted\ndata: {\"id\":2,\"name\":\"b\"}\n\n");
  events.publish(Change::Deleted, 3, "c");
  EXPECT_EQ(waiter->wakes, 2);
}

TEST(ChangeEvents, AKeepAliveIsACommentForIdleListenersOnly) {
  ChangeEvents events({100, 1 << 20}, kEpoch);
  std::string opening;
  // A copied cursor stands at the same place and moves on its own, so what idle reads leaves busy
  // where it was.
  ChangeEvents::Cursor idle = events.start(std::nullopt, opening), busy = idle;
  auto waiter = std::make_shared<CountingWaiter>();
  EXPECT_EQ(readAll(events, idle, waiter), "");
  events.keepAlive();
  EXPECT_EQ(waiter->wakes, 1);
  EXPECT_EQ(readAll(events, idle, waiter), ":\n\n");
  EXPECT_EQ(readAll(events, idle, waiter), "");
  // busy hasn't read since the start, so by now it has missed two keep-alives and one event; only
  // the event may reach it.
  events.keepAlive();
  events.publish(Change::Created, 1, "a");
  // Events are traffic enough: no comment after them.
  std::string got = readAll(events, busy, waiter);
  EXPECT_EQ(got.find(":\n\n"), std::string::npos);
  EXPECT_NE(got.find("event: created"), std::string::npos);
}

TEST(ChangeEvents, AListenerTooFarBehindIsToldSo) {
  // Each event here is 65 bytes: three fit in 200, four don't.
  ChangeEvents events({100, 200}, kEpoch);
  std::string opening;
  ChangeEvents::Cursor cursor = events.start(std::nullopt, opening);
  auto waiter = std::make_shared<CountingWaiter>();
  for (int i = 1; i <= 3; ++i) events.publish(Change::Deleted, i, "a");
  // Three unread events make 195 bytes, within 200, so the cursor can still be served. The fourth
  // makes 260, and watch reports that without a read.
  EXPECT_TRUE(events.watch(cursor, waiter));
  events.publish(Change::Deleted, 4, "a");
  EXPECT_FALSE(events.watch(cursor, waiter));
  std::string out;
  EXPECT_EQ(events.read(cursor, out, 1 << 20, waiter), ChangeEvents::Read::TooFarBehind);
  EXPECT_EQ(out, "");
  // Fallen out of the ring counts the same, whatever the bytes.
  ChangeEvents small({2, 1 << 20}, kEpoch);
  // This cursor waits for event 1, but a ring of two holds only 2 and 3 after three publishes.
  ChangeEvents::Cursor behind = small.start(std::nullopt, opening);
  for (int i = 1; i <= 3; ++i) small.publish(Change::Deleted, i, "a");
  EXPECT_EQ(small.read(behind, out, 1 << 20, waiter), ChangeEvents::Read::TooFarBehind);
}

TEST(ChangeEvents, PublishersOnManyThreadsGiveEveryNumberOnce) {
  // Both limits are far above what 8000 short events need, so none can drop out before the cursor
  // gets to it.
  ChangeEvents events({100000, size_t(1) << 30}, kEpoch);
  std::string opening;
  ChangeEvents::Cursor cursor = events.start(std::nullopt, opening);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&events, t] {
      for (int i = 0; i < 1000; ++i) events.publish(Change::Timed, t, "run");
    });
  auto waiter = std::make_shared<CountingWaiter>();
  std::string got;
  // Reads after each join, while later threads may still be publishing, so reading and publishing
  // overlap. The read after the last join picks up whatever is left.
  for (auto& th : threads) {
    th.join();
    got += readAll(events, cursor, waiter);
  }
  // The line break after the number keeps 1 from matching 10 or 1000. 8000 publishes that yield
  // all the numbers from 1 to 8000 leave none to be given twice.
  for (int n = 1; n <= 8000; ++n)
    ASSERT_NE(got.find("id: 1798847400123456-" + std::to_string(n) + "\n"), std::string::npos) << n;
  EXPECT_EQ(events.lastId(), "1798847400123456-8000");
}

}  // namespace
