// Parsing of the "Range" request header (RFC 7233, section 2.1) against a
// file size: a pure function whose result says what the answer must be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

struct RangeResult {
  enum class Kind {
    Whole,      // no usable range: send the whole file (200)
    Ranges,     // ranges holds one or more satisfiable ranges (206)
    Invalid,    // malformed: 416 "invalid range"
    NoOverlap,  // every range starts at or past the end: 416 with "bytes */size"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;  // in the order given, only for Kind::Ranges
};

// Parses `header` (the value of "Range") for a file of `size` bytes. An empty
// header, or ranges that together cover more bytes than the file has, give
// Kind::Whole. Runs in time linear in the header's length.
RangeResult parseRanges(std::string_view header, int64_t size);

// "bytes 0-99/1000" for the "Content-Range" header of a 206 answer.
std::string contentRangeValue(const ByteRange& r, int64_t size);

}  // namespace http
