#include <algorithm>

#include "http/header_text.h"
#include "http/message.h"
#include "http/recycled.h"
#include "text/ascii.h"

namespace http {
namespace {

// ---- What a thread keeps of dropped header fields, and why ------------------

// Sets of fields kept per thread: a request's, its answer's and the
// answer's snapshot are alive at once, with one to spare.
constexpr size_t kSetsKeptPerThread = 4;
// A set is kept only while it is as small as usual answers and requests
// make it, so a thread never holds on to a hostile client's huge header.
constexpr size_t kKeptFields = 16;
constexpr size_t kKeptFieldBytes = 256;

// "content-type" -> "Content-Type", in place.
void canonicalise(std::string& name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = (c == '-');
  }
}

bool worthKeeping(const std::vector<Headers::Field>& slots) {
  if (slots.capacity() == 0 || slots.capacity() > kKeptFields) return false;
  return std::all_of(slots.begin(), slots.end(), [](const Headers::Field& f) {
    return f.first.capacity() <= kKeptFieldBytes && f.second.capacity() <= kKeptFieldBytes;
  });
}

using SpareSlots = KeptValues<std::vector<Headers::Field>, kSetsKeptPerThread>;

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalise(out);
  return out;
}

Headers::Headers() {
  if (SpareSlots* spare = threadStock<SpareSlots>()) slots_ = spare->take();
}

Headers::~Headers() {
  if (!worthKeeping(slots_)) return;
  if (SpareSlots* spare = threadStock<SpareSlots>()) spare->give(std::move(slots_));
}

void Headers::shrinkToFit() {
  slots_.resize(count_);
  for (Field& f : slots_) {
    f.first.shrink_to_fit();
    f.second.shrink_to_fit();
  }
  slots_.shrink_to_fit();
}

void Headers::reset() {
  count_ = 0;
  if (!worthKeeping(slots_)) slots_ = {};
}

Headers::Headers(const Headers& other) : Headers() { *this = other; }

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  clear();
  for (const auto& [name, value] : other.fields()) add(name, value);
  return *this;
}

Headers::Headers(Headers&& other) noexcept : slots_(std::move(other.slots_)), count_(other.count_) {
  other.count_ = 0;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  // The other side keeps our slots as its spare room.
  std::swap(slots_, other.slots_);
  count_ = other.count_;
  other.count_ = 0;
  return *this;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields())
    if (text::equalsIgnoringCase(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ == slots_.size()) slots_.emplace_back();
  Field& f = slots_[count_++];
  f.first.assign(name);
  canonicalise(f.first);
  f.second.assign(value);
}

void Headers::remove(std::string_view name) {
  // Kept fields close up in order; removed ones move behind them as spares.
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (text::equalsIgnoringCase(slots_[i].first, name)) continue;
    if (kept != i) std::swap(slots_[kept], slots_[i]);
    ++kept;
  }
  count_ = kept;
}

}  // namespace http
