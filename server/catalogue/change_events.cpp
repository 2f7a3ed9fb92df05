/*
 * Formats each catalogue change as server-sent event text, keeps the latest ones in a fixed ring
 * and lets listeners pull them through cursors. publish() fills a slot and then wakes whoever
 * waits. A listener gets its cursor from start(), calls read() until it is caught up, and is
 * listed under the same lock that found nothing due. ringMutex_ guards the ring and its totals,
 * waitersMutex_ the waiter list and the waking flags. Where both are held, ringMutex_ is taken
 * first, and wake() is called with neither held.
 */
#include "server/catalogue/change_events.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace server::catalogue {
namespace {

// A comment line: ignored by every client, seen as traffic by proxies.
constexpr std::string_view kKeepAliveText = ":\n\n";

uint64_t epochNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// "EPOCH-NUMBER", both plain decimal digits.
std::optional<std::pair<uint64_t, uint64_t>> parseId(std::string_view id) {
  // Splits at the first dash and needs both parts used up whole, so "12-3-4", "12-" and a number
  // too big for 64 bits give no id.
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view part, uint64_t& value) {
    if (part.empty()) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return ec == std::errc() && end == part.data() + part.size();
  };
  uint64_t epoch = 0, number = 0;
  if (!digits(id.substr(0, dash), epoch) || !digits(id.substr(dash + 1), number)) return std::nullopt;
  return std::pair{epoch, number};
}

// {"id":ID,"name":NAME, then the detail's members}: one line, as the JSON
// writer escapes every line break inside strings.
std::string eventData(int64_t id, std::string_view name, const ChangeDetail& detail) {
  json::Writer w;
  w.beginObject();
  w.key("id");
  w.integer(id);
  w.key("name");
  w.string(name);
  for (const auto& [key, value] : detail) {
    w.key(key);
    json::writeScalar(w, value);
  }
  w.endObject();
  // A failed writer still yields a JSON object, so the data line stays parseable.
  return w.failed() ? std::string("{}") : w.text();
}

}  // namespace

std::string_view changeName(Change kind) {
  switch (kind) {
    case Change::Created: return "created";
    case Change::Timed: return "timed";
    case Change::Renamed: return "renamed";
    case Change::Deleted: return "deleted";
    case Change::Stored: return "stored";
    case Change::Records: return "records";
  }
  return "records";
}

// At least one slot is kept, because slots are found modulo the ring's size.
ChangeEvents::ChangeEvents(Limits limits, uint64_t epoch)
    : limits_(limits), epoch_(epoch), ring_(limits.keptEvents ? limits.keptEvents : 1) {}

ChangeEvents::ChangeEvents() : ChangeEvents(Limits{}, epochNow()) {}

std::string ChangeEvents::idText(uint64_t number) const {
  return std::to_string(epoch_) + '-' + std::to_string(number);
}

std::string ChangeEvents::lastId() const {
  std::shared_lock lock(ringMutex_);
  return idText(latest_);
}

// With 4 slots and latest_ 10 this gives 7. Until the ring has filled it is 1, which also holds
// before the first event.
uint64_t ChangeEvents::oldestKept() const { return latest_ < ring_.size() ? 1 : latest_ - ring_.size() + 1; }

// Texts of 50 and 60 bytes end at 50 and 110, so event 2 starts at 110 - 60 = 50, and event 3, not
// yet published, at 110.
uint64_t ChangeEvents::offsetBefore(uint64_t number) const {
  if (number > latest_) return totalBytes_;
  const Kept& k = kept(number);
  return k.endOffset - k.text.size();
}

void ChangeEvents::publish(Change kind, int64_t id, std::string_view name, const ChangeDetail& detail) {
  // Built before the lock but for the id, which only the lock can give.
  std::string body = "event: ";
  body += changeName(kind);
  body += "\ndata: ";
  body += eventData(id, name, detail);
  body += "\n\n";
  {
    std::unique_lock lock(ringMutex_);
    uint64_t number = ++latest_;
    // Overwrites the oldest event once the ring is full: with 10000 slots, event 10001 lands in
    // slot 0, where event 1 was.
    Kept& k = ring_[(number - 1) % ring_.size()];
    k.text = "id: " + idText(number) + '\n';
    k.text += body;
    totalBytes_ += k.text.size();
    k.endOffset = totalBytes_;
  }
  // After the ring's lock is released: a wake() that reads at once on this thread would otherwise
  // wait for a lock the thread itself holds.
  wakeWaiters();
}

void ChangeEvents::keepAlive() {
  {
    // Under the ring's lock, as a listener checks for a due keep-alive
    // before it lists itself as waiting.
    std::unique_lock lock(ringMutex_);
    ++keepAlives_;
  }
  wakeWaiters();
}

void ChangeEvents::startWaking(int keepAliveSeconds) {
  {
    std::lock_guard lock(waitersMutex_);
    wakingThread_ = true;
  }
  // The detached thread uses this object and its loop has no end, so the object must live as long
  // as the process.
  std::thread([this, keepAliveSeconds] { wakingLoop(keepAliveSeconds); }).detach();
}

void ChangeEvents::wakingLoop(int keepAliveSeconds) {
  auto interval = std::chrono::seconds(keepAliveSeconds);
  auto nextKeepAlive = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(waitersMutex_);
  for (;;) {
    if (!wakeDueChanged_.wait_until(lock, nextKeepAlive, [this] { return wakeDue_; })) {
      // Released before ringMutex_ is taken, since listWaiter() locks the two in the opposite
      // order and could deadlock with this thread.
      lock.unlock();
      {
        std::unique_lock ringLock(ringMutex_);
        ++keepAlives_;
      }
      lock.lock();
      nextKeepAlive = std::chrono::steady_clock::now() + interval;
    }
    // Cleared before the pass, so an event published during it sets the flag again and gets a pass
    // of its own.
    wakeDue_ = false;
    lock.unlock();
    wakeWaitersNow();
    lock.lock();
  }
}

void ChangeEvents::wakeWaiters() {
  {
    std::lock_guard lock(waitersMutex_);
    if (wakingThread_) {
      wakeDue_ = true;
      wakeDueChanged_.notify_one();
      return;
    }
  }
  wakeWaitersNow();
}

void ChangeEvents::wakeWaitersNow() {
  std::vector<std::shared_ptr<ChangeWaiter>> woken;
  {
    std::lock_guard lock(waitersMutex_);
    // Takes the whole list, so that wake() runs without the lock and a waiter listed meanwhile
    // goes into the next round.
    woken.swap(waiters_);
  }
  for (const auto& w : woken) {
    // Reset before wake(): a waiter that lists itself again from there would otherwise look listed
    // already and miss the next event.
    w->waiting_.store(false);
    w->wake();
  }
}

ChangeEvents::Cursor ChangeEvents::start(std::optional<std::string_view> lastEventId, std::string& opening) {
  std::shared_lock lock(ringMutex_);
  Cursor cursor{latest_ + 1, keepAlives_.load()};
  if (!lastEventId || lastEventId->empty()) {
    opening = "id: " + idText(latest_) + "\n\n";
    return cursor;
  }
  auto id = parseId(*lastEventId);
  // Resumable: one of ours, no newer than the latest, and either the ring
  // still holds the event after it or there is none yet.
  if (id && id->first == epoch_ && id->second <= latest_ && id->second + 1 >= oldestKept()) {
    cursor.next = id->second + 1;
    opening.clear();
    return cursor;
  }
  opening = "id: " + idText(latest_) + "\nevent: reset\ndata: {}\n\n";
  return cursor;
}

ChangeEvents::Read ChangeEvents::read(Cursor& cursor, std::string& out, size_t room,
                                      const std::shared_ptr<ChangeWaiter>& waiter) {
  std::shared_lock lock(ringMutex_);
  if (cursor.next <= latest_) {
    if (tooFarBehind(cursor)) return Read::TooFarBehind;
    size_t start = out.size();
    while (cursor.next <= latest_) {
      const std::string& text = kept(cursor.next).text;
      // The first event goes out whatever its size, or one larger than `room` would block the
      // listener for good. With room 100 and events of 60 and 50 bytes, only the first is taken.
      if (out.size() > start && out.size() - start + text.size() > room) break;
      out += text;
      ++cursor.next;
    }
    // Events are traffic enough: no keep-alive is due after them.
    cursor.keepAlivesSeen = keepAlives_.load();
    return Read::More;
  }
  if (cursor.keepAlivesSeen != keepAlives_.load()) {
    // Jumps to the current count, so several missed keep-alives cost one comment line.
    cursor.keepAlivesSeen = keepAlives_.load();
    out += kKeepAliveText;
    return Read::More;
  }
  listWaiter(waiter);
  return Read::CaughtUp;
}

bool ChangeEvents::watch(const Cursor& cursor, const std::shared_ptr<ChangeWaiter>& waiter) {
  std::shared_lock lock(ringMutex_);
  if (cursor.next <= latest_ && tooFarBehind(cursor)) return false;
  listWaiter(waiter);
  return true;
}

bool ChangeEvents::tooFarBehind(const Cursor& cursor) const {
  // The ring check must come first: once the event is overwritten, its slot holds a newer event's
  // offset.
  return cursor.next < oldestKept() || totalBytes_ - offsetBefore(cursor.next) > limits_.maxBehindBytes;
}

void ChangeEvents::listWaiter(const std::shared_ptr<ChangeWaiter>& waiter) {
  // Listed under the ring's lock: an event published after the caller's
  // look finds the waiter listed.
  if (waiter->waiting_.exchange(true)) return;
  std::lock_guard waitersLock(waitersMutex_);
  waiters_.push_back(waiter);
}

}  // namespace server::catalogue
