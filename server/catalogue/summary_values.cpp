/*
 * Reads the finite numbers of a run's summary.json as a sorted list of dotted names and values.
 * The file is found, opened and identified first; a list kept for that identity is returned at
 * once, otherwise the text is read, parsed, flattened and kept. A file that is absent or can't be
 * opened gives an empty pointer, while one that is too large, unreadable or malformed is a
 * failure.
 */
#include "server/catalogue/summary_values.h"

#include "server/catalogue/fault.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "json/parse_object.h"
#include "server/catalogue/catalogue_entries.h"
#include "server/catalogue/result_file_cache.h"
#include "server/catalogue/simulation_dir.h"
#include "sys/fs.h"

namespace server::catalogue {
namespace {

// Walks the tree with a stack of its own: a summary may nest as deep as the
// parser allows.
SummaryValues numericLeaves(const json::Object& top) {
  SummaryValues values;
  std::vector<std::pair<std::string, const json::Object*>> pending{{"", &top}};
  while (!pending.empty()) {
    // A copy, as pop_back destroys the entry. The object pointers lead into `top`, which must
    // outlive the walk.
    auto [prefix, object] = pending.back();
    pending.pop_back();
    for (const auto& [key, value] : *object) {
      // {"a": {"b": 1}} gives "a.b" with 1.
      std::string name = prefix.empty() ? key : prefix + "." + key;
      // Arrays, texts and other values are passed over, and so are the numbers inside arrays.
      if (value.isNumber() && std::isfinite(value.number())) values.emplace_back(std::move(name), value.number());
      else if (value.isObject()) pending.emplace_back(std::move(name), &value.object());
    }
  }
  // The stack takes the last object first, so sorting is what gives a steady order by name.
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

base::Result<std::shared_ptr<const SummaryValues>> readSummaryValues(const std::string& resultsRoot,
                                                                     const std::string& simName) {
  std::shared_ptr<const SummaryValues> none;
  if (!sys::isPlainName(simName)) return none;
  std::string path = simulationDir(resultsRoot, simName) + "/summary.json";
  // Most runs have none: one stat says so, where resolving the path would
  // read every link on its way first (a sixth of every run's records answer).
  struct stat seen;
  if (::stat(path.c_str(), &seen) != 0) return none;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return none;
  int fd = openInsideResults(resultsRoot, real.get());
  if (fd < 0) return none;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return none;
  }
  // Taken from the open descriptor and not from the earlier stat, so the identity is that of the
  // file actually read.
  FileIdentity file = identityOf(st);
  ResultFileCache& cache = ResultFileCache::shared();
  if (auto kept = cache.find<SummaryValues>(file, "summary values")) {
    ::close(fd);
    return kept;
  }
  // Checked before the buffer is allocated at the file's size.
  if (st.st_size > kMaxSummaryBytes) {
    ::close(fd);
    return base::fail("summary.json is larger than 16 MiB", kRefusedInput);
  }
  std::string text(size_t(st.st_size), '\0');
  size_t got = sys::preadFully(fd, text.data(), text.size(), 0);
  ::close(fd);
  // Also the outcome when the file shrank after fstat.
  if (got != text.size()) return base::fail("Error reading summary.json");
  base::Result<json::Object> parsed = json::parseObject(text);
  if (!parsed) return base::fail("summary.json: " + parsed.error(), kRefusedInput);
  auto values = std::make_shared<const SummaryValues>(numericLeaves(*parsed));
  // An estimate of the memory held, given to the cache with the list.
  size_t bytes = sizeof(SummaryValues);
  for (const auto& [name, value] : *values) bytes += sizeof(std::pair<std::string, double>) + name.size();
  // Only a parsed list is kept, under the same label as the lookup; a failure is worked out again
  // on the next call.
  cache.keep(file, "summary values", values, bytes);
  return values;
}

}  // namespace server::catalogue
