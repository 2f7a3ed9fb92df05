#include "server/catalogue/search_pattern.h"

#include <cstddef>

#include "json/scan_object.h"

namespace server::catalogue {
namespace {

constexpr std::size_t kPatternCount = std::size(kPatternNames);

// A bit per pattern, in kPatternNames order; none when the key names none.
unsigned patternBit(std::string_view key) {
  for (std::size_t i = 0; i < kPatternCount; ++i)
    if (key == kPatternNames[i]) return 1u << i;
  return 0;
}

}  // namespace

std::optional<std::vector<std::string_view>> configPatterns(std::string_view body) {
  // The patterns of the latest occurrence of each key: a later duplicate
  // replaces an earlier one, as it does in a parsed tree.
  unsigned search = 0;
  unsigned searchYaml = 0;
  unsigned* current = nullptr;  // the bits of the top-level member being read, if it counts
  base::Status scanned = json::scanObject(body, [&](const json::Token& t) {
    if (t.event != json::Event::Key) return;
    if (t.depth == 1) {
      current = t.text == "search" ? &search : t.text == "search.yaml" ? &searchYaml : nullptr;
      if (current) *current = 0;
    } else if (t.depth == 2 && current) {
      // A key two levels down sits in an object that is the member's value
      // itself (keys inside an array's objects are deeper).
      *current |= patternBit(t.text);
    }
  });
  if (!scanned) return std::nullopt;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kPatternCount; ++i)
    if ((search | searchYaml) & (1u << i)) names.push_back(kPatternNames[i]);
  return names;
}

ConfigCheck checkConfig(std::string_view body) {
  std::optional<std::vector<std::string_view>> patterns = configPatterns(body);
  if (!patterns) return ConfigCheck::Invalid;
  return patterns->empty() ? ConfigCheck::NoPattern : ConfigCheck::HasPattern;
}

}  // namespace server::catalogue
