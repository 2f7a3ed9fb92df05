#include "static/range.h"

#include "text/ascii.h"

#include <limits>
#include <optional>

namespace http {
namespace {

// A non-negative decimal number; nullopt for anything else, including a sign,
// an empty text and values beyond int64_t.
std::optional<int64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

enum class ItemOutcome { Range, Dropped, Invalid };

// One range item: "first-last", "first-" or "-count" (RFC 7233, 2.1).
ItemOutcome parseItem(std::string_view item, int64_t size, ByteRange& out) {
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) return ItemOutcome::Invalid;
  std::string_view first = text::trimBlanks(item.substr(0, dash));
  std::string_view last = text::trimBlanks(item.substr(dash + 1));
  if (first.empty()) {
    std::optional<int64_t> count = parsePosition(last);
    if (!count) return ItemOutcome::Invalid;
    int64_t n = *count > size ? size : *count;
    // A zero count names no byte: its first position is the end of the file.
    if (n == 0) return ItemOutcome::Dropped;
    out = {size - n, n};
    return ItemOutcome::Range;
  }
  std::optional<int64_t> start = parsePosition(first);
  if (!start) return ItemOutcome::Invalid;
  int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<int64_t> e = parsePosition(last);
    if (!e || *e < *start) return ItemOutcome::Invalid;
    if (*e < end) end = *e;
  }
  if (*start >= size) return ItemOutcome::Dropped;
  out = {*start, end - *start + 1};
  return ItemOutcome::Range;
}

}  // namespace

RangeResult parseRanges(std::string_view header, int64_t size) {
  RangeResult result;
  if (header.empty()) return result;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return {RangeResult::Kind::Invalid, {}};
  std::string_view rest = header.substr(kUnit.size());
  bool dropped = false;
  int64_t covered = 0;
  bool tooMuch = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = text::trimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      ByteRange r;
      switch (parseItem(item, size, r)) {
        case ItemOutcome::Invalid:
          return {RangeResult::Kind::Invalid, {}};
        case ItemOutcome::Dropped:
          dropped = true;
          break;
        case ItemOutcome::Range:
          // covered stays within size, so comparing against what is left
          // can't overflow even for sizes near the top of int64_t.
          if (!tooMuch) {
            tooMuch = r.length > size - covered;
            if (!tooMuch) covered += r.length;
          }
          if (!tooMuch) result.ranges.push_back(r);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (tooMuch) return {};
  if (result.ranges.empty()) {
    if (dropped) return {RangeResult::Kind::NoOverlap, {}};
    return {};  // only empty range items: nothing asked for
  }
  result.kind = RangeResult::Kind::Ranges;
  return result;
}

std::string contentRangeValue(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace http
