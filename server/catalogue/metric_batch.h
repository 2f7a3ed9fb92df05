// A batch of metric points as a client posts it: per key, columns of steps,
// values and optional wall times. Decoded from a stream, checked point by
// point, and held as plain columns (16 bytes a point, 24 with times), so a
// batch never costs more than a small multiple of its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/byte_source.h"

namespace server::catalogue {

// Limits of one batch and of the names in it.
inline constexpr std::size_t kMaxBatchPoints = 1'000'000;
inline constexpr std::size_t kMaxMetricKeyBytes = 250;
// Steps are integers a double holds exactly, so every client agrees on them.
inline constexpr int64_t kStepLimit = int64_t{1} << 53;

struct MetricColumn {
  std::string key;
  std::vector<int64_t> steps;
  std::vector<double> values;
  std::vector<double> times;  // empty when the client sent none: the server's clock
};

struct MetricBatch {
  std::vector<MetricColumn> columns;
  std::size_t points = 0;
};

// Why a metric key is refused ("empty", "over 250 bytes", ...), or empty
// when it is a good key. Keys come from the JSON decoder, which turns bytes
// that are no UTF-8 into U+FFFD, so that character counts as "not UTF-8".
std::string metricKeyFault(std::string_view key);

// Reads {"metrics":[{"key":K,"step":[...],"value":[...],"time":[...]},...]}.
// Members other than these are skipped. Fails with a text that
// names the fault and where it is ("metrics[1].step[4]: not an integer"),
// or "Invalid JSON" for a syntax error or a stream cut short.
base::Result<MetricBatch> decodeMetricBatch(json::ByteSource& src);

}  // namespace server::catalogue
