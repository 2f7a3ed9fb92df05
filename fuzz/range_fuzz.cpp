// Range header parsing against a file size taken from the first 8 input
// bytes, and HTTP date parsing of the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "static/http_date.h"
#include "static/range.h"

namespace {

void checkRanges(std::string_view header, int64_t size) {
  http::RangeResult result = http::parseRanges(header, size);
  if (result.kind != http::RangeResult::Kind::Ranges) {
    if (!result.ranges.empty()) std::abort();
    return;
  }
  if (result.ranges.empty()) std::abort();
  int64_t covered = 0;
  for (const http::ByteRange& r : result.ranges) {
    // Every range lies within [0, size) and names at least one byte.
    if (r.start < 0 || r.length <= 0 || r.start >= size || r.length > size - r.start) std::abort();
    // Together no more than the file: past that the whole file is sent.
    if (r.length > size - covered) std::abort();
    covered += r.length;
    (void)http::contentRangeValue(r, size);
  }
}

void checkDate(std::string_view text) {
  auto t = http::parseHttpDate(text);
  if (!t) return;
  // Whatever form it came in, the date reads back from our own format.
  auto again = http::parseHttpDate(http::formatHttpDate(*t));
  if (!again || *again != *t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDate(text);
  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // A file size is never negative.
  int64_t fileSize = int64_t(raw & uint64_t(INT64_MAX));
  // Small sizes are where the edges are; large ones test the arithmetic.
  if (data[7] & 0x80) fileSize %= 4096;
  checkRanges(text.substr(8), fileSize);
  return 0;
}
