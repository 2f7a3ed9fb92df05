#include "server/catalogue/search_pattern.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/parse_object.h"

namespace {

using server::catalogue::ConfigCheck;

TEST(CheckConfig, PatternOnlyInTheLastSearchObjectItself) {
  struct Case {
    std::string body;
    ConfigCheck expected;
  };
  const ConfigCheck Has = ConfigCheck::HasPattern, No = ConfigCheck::NoPattern, Bad = ConfigCheck::Invalid;
  const Case cases[] = {
      {R"({"search":{"spiral":{}}})", Has},
      {R"({"search.yaml":{"lawnmower":null}})", Has},
      {R"({"x":[1,{"a":"b"}],"search":{"step":2,"deep":{"k":[]},"levy":false}})", Has},
      {R"({"se\u0061rch":{"l\u0065vy":0}})", Has},  // keys compare decoded
      {" null ", No},
      {"{}", No},
      {R"({"Search":{"spiral":1}})", No},
      {R"({"search":{"Spiral":1}})", No},
      {R"({"search":"{\"spiral\":1}"})", No},
      {R"({"search.yaml":"search: {spiral: 1}"})", No},
      {R"({"search":[{"spiral":1}]})", No},          // an array's object is deeper
      {R"({"search":{"x":{"spiral":1}}})", No},      // a member's member is deeper
      {R"({"x":{"search":{"spiral":1}}})", No},      // not at the top level
      {R"({"other":{"levy":1}})", No},
      // the last of duplicate keys decides, each of the two keys on its own
      {R"({"search":{"spiral":1},"search":2})", No},
      {R"({"search":2,"search":{"spiral":1}})", Has},
      {R"({"search":{"spiral":1},"search":{"x":1}})", No},
      {R"({"search":{"spiral":1},"search.yaml":3})", Has},
      {R"({"search.yaml":{"levy":1},"search":null,"search.yaml":[]})", No},
      // a pattern doesn't save a body the parse refuses, wherever the fault is
      {R"({"search":{"spiral":1}} x)", Bad},
      {R"({"search":{"spiral":1},"n":1e400})", Bad},
      {R"({"search":{"spiral":1},"n":[1,2)", Bad},
      {R"([{"search":{"spiral":1}}])", Bad},
      {R"("search")", Bad},
      {"", Bad},
      {"{" + std::string(10000, '[') + std::string(10000, ']') + "}", Bad},
  };
  for (const Case& c : cases) EXPECT_EQ(server::catalogue::checkConfig(c.body), c.expected) << c.body.substr(0, 80);
}

// The same test answered from the whole parsed tree.
ConfigCheck checkOnTree(std::string_view body) {
  base::Result<json::Object> tree = json::parseObject(body);
  if (!tree) return ConfigCheck::Invalid;
  for (const auto& [key, value] : *tree) {
    if ((key != "search" && key != "search.yaml") || !value.isObject()) continue;
    const json::Object& search = value.object();
    if (search.contains("spiral") || search.contains("lawnmower") || search.contains("levy"))
      return ConfigCheck::HasPattern;
  }
  return ConfigCheck::NoPattern;
}

// A random value from a few keys that matter, nested a few levels, with
// duplicate keys and, now and then, a fault.
std::string randomValue(std::mt19937& rng, int depth) {
  static const char* keys[] = {"search", "search.yaml", "spiral", "levy", "lawnmower", "x", "se\\u0061rch"};
  static const char* scalars[] = {"1", "null", "\"s\"", "true", "[]", "{}", "-2.5e3", "1e999", "tru"};
  int kind = depth >= 3 ? 2 : int(rng() % 3);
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

TEST(CheckConfig, AgreesWithTheParsedTree) {
  std::mt19937 rng(12345);
  int patterns = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body = randomValue(rng, 0);
    if (rng() % 16 == 0) body += rng() % 2 ? " x" : " ";
    ConfigCheck expected = checkOnTree(body);
    patterns += expected == ConfigCheck::HasPattern;
    ASSERT_EQ(server::catalogue::checkConfig(body), expected) << body;
  }
  EXPECT_GT(patterns, 100);  // the walk met the interesting case often
}

}  // namespace
