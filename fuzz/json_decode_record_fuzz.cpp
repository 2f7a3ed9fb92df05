// The streamed record decode fed in pieces: the first input byte picks the
// piece size, the rest is the stream. However the stream is cut, the outcome
// must be the one of reading it in a single piece.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode_record.h"

namespace {

struct Record {
  std::optional<double> searchTime, totalTime;
  std::string name;
  bool ok = false;
};

bool sameNumber(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

Record decodeInPieces(std::string_view stream, size_t piece) {
  Record rec;
  size_t pos = 0;
  bool ended = false;
  json::ReadFn read = [&](char* buf, size_t n) -> ssize_t {
    // Nothing may be asked for after the stream said it ended.
    if (ended) std::abort();
    size_t take = std::min({n, piece, stream.size() - pos});
    if (take == 0) {
      ended = true;
      return 0;
    }
    std::memcpy(buf, stream.data() + pos, take);
    pos += take;
    return ssize_t(take);
  };
  const json::Field fields[] = {
      {"search_time", &rec.searchTime},
      {"total_time", &rec.totalTime},
      {"name", &rec.name},
  };
  rec.ok = json::decodeRecord(read, fields).ok();
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Record cut = decodeInPieces(stream, piece);
  Record whole = decodeInPieces(stream, stream.size() + 1);
  if (cut.ok != whole.ok) std::abort();
  if (cut.ok && (!sameNumber(cut.searchTime, whole.searchTime) || !sameNumber(cut.totalTime, whole.totalTime) ||
                 cut.name != whole.name))
    std::abort();
  // A decoded number is an ordinary double: JSON has no NaN or infinity.
  for (const auto& n : {cut.searchTime, cut.totalTime})
    if (cut.ok && n && !std::isfinite(*n)) std::abort();
  return 0;
}
