// The bytes a decoder reads: a whole body in memory, or a stream pulled in
// chunks on demand.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/read_fn.h"

namespace json {

class ByteSource {
 public:
  explicit ByteSource(std::string_view whole);
  // Pulls chunks from `read` only when the buffered bytes are used up, and
  // never takes in more than `limit` bytes in all.
  ByteSource(const ReadFn& read, std::size_t limit);

  // The next byte (0..255), or -1 at the end, on a read failure or once the
  // limit is reached. peek() leaves it in place, get() consumes it.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }

  // The bytes buffered from the current one on, refilling first when none
  // are left; empty at the end. Lets callers consume runs of bytes at once.
  std::string_view window() {
    if (pos_ == end_ && !refill()) return {};
    return std::string_view(pos_, static_cast<std::size_t>(end_ - pos_));
  }
  // Consumes n bytes of the window.
  void skip(std::size_t n) { pos_ += n; }

  // True when the end was caused by a read failure or the limit rather
  // than by the stream's proper end.
  bool failed() const { return failed_; }

 private:
  bool refill();

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  const ReadFn* read_ = nullptr;
  std::size_t remaining_ = 0;
  std::vector<char> chunk_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace json
