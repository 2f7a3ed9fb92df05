// The numbers a run's top-level summary.json holds, so a result such as
// "coverage_final" can be a catalogue column without code: every finite
// number reached through objects alone, named by its keys joined with "."
// ({"loss":{"final":0.1}} gives "loss.final"). Arrays, strings, booleans
// and nulls are left out.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace server::catalogue {

// In byte order of the names.
using SummaryValues = std::vector<std::pair<std::string, double>>;

// Larger summaries are not read.
constexpr int64_t kMaxSummaryBytes = 16 << 20;

// The values of the run `simName`'s summary.json, kept in the shared result
// file cache. None (and no failure) when there is no such regular file;
// fails with kRefusedInput when it is larger than kMaxSummaryBytes or no
// JSON object, with the system's code when it can't be read.
base::Result<std::shared_ptr<const SummaryValues>> readSummaryValues(const std::string& resultsRoot,
                                                                     const std::string& simName);

}  // namespace server::catalogue
