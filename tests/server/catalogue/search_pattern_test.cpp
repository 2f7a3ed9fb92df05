/*
 * Checks configPatterns and checkConfig, which look for pattern names in a config text. One test
 * runs them over a shared table of cases, and the other compares configPatterns with a lookup in
 * the fully parsed tree on 20,000 random bodies. Throughout, no value means that the text is
 * refused, while an empty list means a valid config that names no pattern.
 */
#include "server/catalogue/search_pattern.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse_object.h"

namespace {

using server::catalogue::ConfigCheck;

// The shared table of cases, which the front end's and the Python client's
// tests read too: the config text (or its parts) and the patterns named,
// null where the text is refused.
struct Case {
  std::string config;
  std::optional<std::vector<std::string>> patterns;
  std::string why;
};

std::vector<Case> sharedCases() {
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/search_patterns.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  base::Result<json::Object> doc = json::parseObject(text);
  EXPECT_TRUE(doc.ok()) << "the table reads as JSON";
  std::vector<Case> cases;
  // EXPECT_TRUE doesn't leave the function, so a table that can't be parsed returns no cases here,
  // and the caller's check on their number fails as well.
  if (!doc.ok()) return cases;
  for (const json::Value& entry : doc->at("cases").array()) {
    const json::Object& c = entry.object();
    Case one;
    if (auto config = c.find("config"); config != c.end()) {
      one.config = config->second.string();
    } else {
      for (const json::Value& part : c.at("config_parts").array()) {
        if (part.isString()) {
          one.config += part.string();
        } else {
          // A part that isn't a string is a pair of text and repeat count: ["[", 3] adds "[[[".
          // Long or deep configs stay short in the table this way.
          for (double n = part.array()[1].number(); n > 0; --n) one.config += part.array()[0].string();
        }
      }
    }
    if (const json::Value& names = c.at("patterns"); !names.isNull()) {
      // Gives the optional a value before any name is added, so an empty list stays distinct from
      // a refused text.
      one.patterns.emplace();
      for (const json::Value& name : names.array()) one.patterns->push_back(name.string());
    }
    one.why = c.at("why").string();
    cases.push_back(std::move(one));
  }
  return cases;
}

std::optional<std::vector<std::string>> patternsOf(std::string_view body) {
  std::optional<std::vector<std::string_view>> found = server::catalogue::configPatterns(body);
  if (!found) return std::nullopt;
  return std::vector<std::string>(found->begin(), found->end());
}

TEST(ConfigPatterns, TheSharedTable) {
  std::vector<Case> cases = sharedCases();
  EXPECT_GT(cases.size(), 30u);
  for (const Case& c : cases) {
    EXPECT_EQ(patternsOf(c.config), c.patterns) << c.why;
    ConfigCheck expected = !c.patterns ? ConfigCheck::Invalid : c.patterns->empty() ? ConfigCheck::NoPattern : ConfigCheck::HasPattern;
    EXPECT_EQ(server::catalogue::checkConfig(c.config), expected) << c.why;
  }
}

// The same patterns read from the whole parsed tree.
std::optional<std::vector<std::string>> patternsOnTree(std::string_view body) {
  base::Result<json::Object> tree = json::parseObject(body);
  if (!tree) return std::nullopt;
  std::vector<std::string> names;
  // The names come out in the order of kPatternNames, not of the text, and the break lists a name
  // once even if both search keys hold it.
  for (std::string_view name : server::catalogue::kPatternNames) {
    for (const char* key : {"search", "search.yaml"}) {
      auto member = tree->find(key);
      // Being a member of an object under either key is enough, whatever the member's value, null
      // included.
      if (member != tree->end() && member->second.isObject() && member->second.object().contains(name)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  return names;
}

// A random value from a few keys that matter, nested a few levels, with
// duplicate keys and, now and then, a fault.
std::string randomValue(std::mt19937& rng, int depth) {
  // The last key spells "search" with a JSON escape, so a reader that compared raw bytes would
  // miss it.
  static const char* keys[] = {"search", "search.yaml", "spiral", "levy", "lawnmower", "x", "se\\u0061rch"};
  static const char* scalars[] = {"1", "null", "\"s\"", "true", "[]", "{}", "-2.5e3", "1e999", "tru"};
  // From depth 3 on only scalars are made, which ends the recursion.
  int kind = depth >= 3 ? 2 : int(rng() % 3);
  // The last two scalars, a number too large for a double and a cut-off "true", come within reach
  // in one draw out of eight, which keeps faults rare.
  if (kind == 2) return scalars[rng() % (rng() % 8 == 0 ? 9 : 7)];
  std::string out(1, kind == 0 ? '{' : '[');
  int n = int(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    if (kind == 0) out += std::string("\"") + keys[rng() % 7] + "\":";
    out += randomValue(rng, depth + 1);
  }
  out += kind == 0 ? '}' : ']';
  return out;
}

TEST(ConfigPatterns, AgreeWithTheParsedTree) {
  std::mt19937 rng(12345);
  int patterns = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body = randomValue(rng, 0);
    // About one body in sixteen gets a tail, a blank or a stray x, as both readers must also agree
    // on what may follow the value.
    if (rng() % 16 == 0) body += rng() % 2 ? " x" : " ";
    std::optional<std::vector<std::string>> expected = patternsOnTree(body);
    patterns += expected && !expected->empty();
    // Stops at the first difference and prints its body. The fixed seed brings the same bodies on
    // each run.
    ASSERT_EQ(patternsOf(body), expected) << body;
  }
  EXPECT_GT(patterns, 100);  // the walk met the interesting case often
}

}  // namespace
