#include "json/byte_source.h"

#include <algorithm>

namespace json {
namespace {
constexpr std::size_t kChunkSize = 4096;
}

ByteSource::ByteSource(std::string_view whole)
    : pos_(whole.data()), end_(whole.data() + whole.size()), ended_(true) {}

ByteSource::ByteSource(const ReadFn& read, std::size_t limit)
    : read_(&read), remaining_(limit), chunk_(kChunkSize) {}

bool ByteSource::refill() {
  if (ended_) return false;
  if (remaining_ == 0) {
    // Still inside the value after the whole allowance: refuse to take in
    // more, so a hostile stream can't make us buffer without bound.
    ended_ = failed_ = true;
    return false;
  }
  std::size_t want = std::min(chunk_.size(), remaining_);
  ssize_t got = (*read_)(chunk_.data(), want);
  if (got <= 0 || static_cast<std::size_t>(got) > want) {
    ended_ = true;
    failed_ = got != 0;
    return false;
  }
  remaining_ -= static_cast<std::size_t>(got);
  pos_ = chunk_.data();
  end_ = pos_ + got;
  return true;
}

}  // namespace json
