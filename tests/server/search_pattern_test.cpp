#include "server/search_pattern.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using server::ConfigCheck;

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
  for (const Case& c : cases) EXPECT_EQ(server::checkConfig(c.body), c.expected) << c.body.substr(0, 80);
}

}  // namespace
