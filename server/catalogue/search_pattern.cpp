#include "server/catalogue/search_pattern.h"

#include "json/scan_object.h"

namespace server::catalogue {
namespace {

bool isPatternName(std::string_view key) { return key == "spiral" || key == "lawnmower" || key == "levy"; }

}  // namespace

ConfigCheck checkConfig(std::string_view body) {
  // Whether the latest occurrence of each key names a pattern: a later
  // duplicate replaces an earlier one, as it does in a parsed tree.
  bool search = false;
  bool searchYaml = false;
  bool* current = nullptr;  // the flag of the top-level member being read, if it counts
  base::Status scanned = json::scanObject(body, [&](const json::Token& t) {
    if (t.event != json::Event::Key) return;
    if (t.depth == 1) {
      current = t.text == "search" ? &search : t.text == "search.yaml" ? &searchYaml : nullptr;
      if (current) *current = false;
    } else if (t.depth == 2 && current && isPatternName(t.text)) {
      // A key two levels down sits in an object that is the member's value
      // itself (keys inside an array's objects are deeper).
      *current = true;
    }
  });
  if (!scanned) return ConfigCheck::Invalid;
  return search || searchYaml ? ConfigCheck::HasPattern : ConfigCheck::NoPattern;
}

}  // namespace server::catalogue
