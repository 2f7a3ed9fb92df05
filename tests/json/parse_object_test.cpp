/*
 * Checks json::parseObject, which takes a whole body as text and gives back either a tree of
 * member values or a failure. The first tests feed it tables of bodies and compare the verdict,
 * then the decoded numbers and strings; later ones walk a parsed tree with at() and contains().
 * The last two run on a small stack, where building, walking and freeing a tree 10000 levels deep
 * must all work without recursing per level.
 */
#include "json/parse_object.h"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/json/small_stack.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Unlike decodeRecord, which stops at the end of the value, parseObject judges the whole body, so
// anything but whitespace after the value fails it.
TEST(ParseObject, AcceptsOnlyOneObjectOrNull) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Some rows join a raw literal to a plain one, because \t or \x01 inside a raw literal would be
  // a backslash and letters, not the control byte.
  const Case cases[] = {
      {"null", true},
      {" null\n", true},
      {"{}", true},
      {" \t\r\n{}\n\r\t ", true},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", true},
      // other top-level values
      {"", false},
      {" ", false},
      {"\n\t", false},
      {"[]", false},
      {"[{}]", false},
      {"1", false},
      {"-0", false},
      {R"("x")", false},
      {"true", false},
      {"false", false},
      // anything after the value
      {"{} {}", false},
      {"{}x", false},
      {"null null", false},
      {"nulls", false},
      {"{}\f", false},  // form feed isn't JSON whitespace
      {std::string("{}\0", 3), false},
      {"\xEF\xBB\xBF{}", false},  // a byte order mark isn't either
      // syntax
      {"{", false},
      {"}", false},
      {"{,}", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({"a" 1})", false},
      {R"({"a"::1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({'a':1})", false},
      {R"({a:1})", false},
      {R"({"a":[1,2})", false},
      {R"({"a":[1,2,]})", false},
      {R"({"a":[,1]})", false},
      {R"({"a":{"b":1])", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":True})", false},
      {R"({"a":"abc)", false},
      {R"({"a":"x)" "\t" R"(y"})", false},   // raw control character in text
      {R"({"a":"x)" "\x01" R"("})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12G4"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a)" "\n" R"(":1})", false},  // raw line feed in a key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::parseObject(c.body).ok(), c.ok) << '[' << c.body << ']';
  }
}

TEST(ParseObject, NullGivesEmptyObject) {
  base::Result<json::Object> parsed = json::parseObject("null");
  ASSERT_TRUE(parsed);
  // A caller can't tell null from {} by the result.
  EXPECT_TRUE(parsed->empty());
}

// Grammar and range of numbers, seen as the value of member "n".
TEST(ParseObject, Numbers) {
  struct Case {
    std::string text;
    std::optional<double> value;  // nothing: the body must fail
  };
  // 400 zeros go past the range of a double, so the value is right only if digits and exponent are
  // weighed together: 1 with 400 zeros and e-390 is 1e10, and a 1 in the 401st decimal place times
  // 1e400 is 0.1.
  const std::string zeros400(400, '0');
  // The smallest double above zero is about 4.94e-324. 4.9e-324 rounds to it, while 2e-324 is less
  // than half of it and gives 0.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"12.5", 12.5},
      {"-7", -7.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"1.5e-3", 0.0015},
      {"0.1e1", 1.0},
      {"0e0", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 5e-324},
      // too small for a double: zero of the same sign
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2e-324", 0.0},
      {"0." + zeros400 + "1", 0.0},
      {"1e-99999999999999999999999", 0.0},
      // long digit strings whose exponent brings them back in range
      {"1" + zeros400 + "e-390", 1e10},
      {"0." + zeros400 + "1e400", 0.1},
      // too large
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.8e308", std::nullopt},
      {"1" + zeros400, std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
      // grammar
      {"01", std::nullopt},
      {"-01", std::nullopt},
      {"00", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.e3", std::nullopt},
      {"0x10", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<json::Object> parsed = json::parseObject("{\"n\":" + c.text + "}");
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_EQ(parsed.ok(), c.value.has_value());
    if (!parsed) continue;
    const json::Value& n = parsed->at("n");
    ASSERT_TRUE(n.isNumber());
    EXPECT_EQ(n.number(), *c.value);
    // Zero equals minus zero, so only the sign bit shows that -1e-400 kept its minus.
    EXPECT_EQ(std::signbit(n.number()), std::signbit(*c.value));
  }
}

// Here an overflowing number fails the whole body wherever it stands; decodeRecord lets it pass in
// a member it skips.
TEST(ParseObject, OutOfRangeNumberFailsAtAnyDepth) {
  const char* bodies[] = {
      R"({"a":[[{"b":-1e400}]]})",
      R"({"search":{"spiral":{}},"x":[1,2,1e309]})",
      R"({"search":{"levy":1e400}})",
  };
  for (const char* b : bodies) EXPECT_FALSE(json::parseObject(b)) << b;
}

// Decoded text of member "s" whose raw JSON string content is `raw`.
TEST(ParseObject, StringsDecoded) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::string R = kReplacement;
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      // unpaired escaped surrogates
      {R"(\ud83d)", R},
      {R"(\ude00)", R},
      {R"(\ud83dx)", R + "x"},
      {R"(\ud83d\u0041)", R + "A"},
      {R"(\ud83d\n)", R + "\n"},
      {R"(\ud83d\ud83d\ude00)", R + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", R + R},
      // raw bytes: valid UTF-8 kept, each bad byte replaced
      {"\xC3\xA9\xF0\x9F\x98\x80\x7F", "\xC3\xA9\xF0\x9F\x98\x80\x7F"},
      {"\xFF", R},
      {"a\x80z", "a" + R + "z"},
      {"\xC0\xAF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xE2\x82", R + R},  // cut short by the closing quote
      {"\xE2\x82\\n", R + R + "\n"},
      {"\xF0\x9F\x98" "a", R + R + R + "a"},
  };
  for (const Case& c : cases) {
    // The raw text goes in as it stands, so its backslashes are JSON escapes and a row can't hold
    // a bare quote.
    base::Result<json::Object> parsed = json::parseObject("{\"s\":\"" + c.raw + "\"}");
    ASSERT_TRUE(parsed) << c.raw;
    const json::Value& s = parsed->at("s");
    ASSERT_TRUE(s.isString());
    EXPECT_EQ(s.string(), c.decoded) << c.raw;
  }
}

TEST(ParseObject, KeysDecodedLikeText) {
  base::Result<json::Object> parsed =
      json::parseObject(R"({"\u0073earch":{"levy":null},"\ud800":1})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->contains("search"));
  EXPECT_TRUE(parsed->contains(kReplacement));
}

TEST(ParseObject, TreeOfMemberValues) {
  base::Result<json::Object> parsed = json::parseObject(
      R"({"search":{"levy":null,"deep":{"spiral":1}},"list":[1,"x",true,null,{"k":false},[]],"n":-2.5,"t":"v"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 4u);

  const json::Value& search = parsed->at("search");
  ASSERT_TRUE(search.isObject());
  EXPECT_EQ(search.object().size(), 2u);
  ASSERT_TRUE(search.object().contains("levy"));
  EXPECT_TRUE(search.object().at("levy").isNull());  // present, without value
  // This key sits one level down, inside "deep"; contains() looks at the members of its own object
  // only.
  EXPECT_FALSE(search.object().contains("spiral"));
  EXPECT_TRUE(search.object().at("deep").object().at("spiral").isNumber());

  const json::Value& list = parsed->at("list");
  ASSERT_TRUE(list.isArray());
  const json::Array& a = list.array();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].number(), 1.0);
  EXPECT_EQ(a[1].string(), "x");
  EXPECT_TRUE(a[2].isBool() && a[2].boolean());
  EXPECT_TRUE(a[3].isNull());
  ASSERT_TRUE(a[4].isObject());
  EXPECT_FALSE(a[4].object().at("k").boolean());
  EXPECT_TRUE(a[5].isArray() && a[5].array().empty());

  EXPECT_EQ(parsed->at("n").number(), -2.5);
  EXPECT_EQ(parsed->at("t").string(), "v");
}

// A later value replaces the earlier one as a whole, with no merging of objects. A null replaces
// too, unlike in decodeRecord, where it leaves earlier text alone.
TEST(ParseObject, LastDuplicateKeyWins) {
  struct Case {
    const char* body;
    const char* kindOfA;
  };
  const Case cases[] = {
      {R"({"a":1,"a":{"b":2}})", "object"},
      {R"({"a":{"x":[[1]]},"a":"s"})", "string"},
      {R"({"a":{"x":1},"b":0,"a":null})", "null"},
  };
  for (const Case& c : cases) {
    base::Result<json::Object> parsed = json::parseObject(c.body);
    ASSERT_TRUE(parsed) << c.body;
    const json::Value& a = parsed->at("a");
    // Numbers, booleans and arrays give "?", which matches no row, so the first row would fail if
    // its 1 were kept.
    std::string kind = a.isObject() ? "object" : a.isString() ? "string" : a.isNull() ? "null" : "?";
    EXPECT_EQ(kind, c.kindOfA) << c.body;
  }
  base::Result<json::Object> nested = json::parseObject(R"({"s":{"k":1,"k":2}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at("s").object().at("k").number(), 2.0);
}

// Nesting: the outer object is one level, so `inner` more levels make
// inner + 1 in all.
std::string arraysInObject(std::size_t inner) { return "{\"a\":" + nestedArrays(inner) + "}"; }

// Takes levels from 1 up; 0 would wrap levels - 1. For 3 the loop adds two openers, then come {}
// and two braces: {"a":{"a":{}}}.
std::string objectChain(std::size_t levels) {
  std::string s;
  for (std::size_t i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  s.append(levels - 1, '}');
  return s;
}

TEST(ParseObject, TenThousandLevelsOnSmallStack) {
  struct Result {
    bool arraysOk = false, chainOk = false, chainTooDeep = true, arraysTooDeep = true;
    std::size_t chainDepth = 0;
  } r;
  const std::string arrays = arraysInObject(9999);
  const std::string chain = objectChain(10000);
  const std::string arrays10001 = arraysInObject(10000);
  const std::string chain10001 = objectChain(10001);
  runOnSmallStack([&] {
    // Each tree is built and torn down on the small stack.
    r.arraysOk = json::parseObject(arrays).ok();
    base::Result<json::Object> tree = json::parseObject(chain);
    r.chainOk = tree.ok();
    if (tree) {
      // Points into tree, so it must not be used once tree is reassigned below.
      const json::Object* level = &*tree;
      // Counts the outer object as 1 and adds one per step down; the innermost {} has no "a" and
      // ends the walk, so a chain of 3 gives 3.
      for (r.chainDepth = 1; level->contains("a"); ++r.chainDepth) {
        level = &level->at("a").object();
      }
    }
    // Assigning a failure drops all 10000 levels at this point. With one nested destructor call
    // per level that would overflow the 64 KiB stack.
    tree = base::fail("torn down here, on the small stack");
    r.arraysTooDeep = json::parseObject(arrays10001).ok();
    r.chainTooDeep = json::parseObject(chain10001).ok();
  });
  EXPECT_TRUE(r.arraysOk);
  EXPECT_TRUE(r.chainOk);
  EXPECT_EQ(r.chainDepth, 10000u);
  EXPECT_FALSE(r.arraysTooDeep);
  EXPECT_FALSE(r.chainTooDeep);
}

TEST(ParseObject, DeepTreesReplacedAndAbandonedOnSmallStack) {
  // A deep value replaced by a later duplicate, and a deep value left
  // behind by a syntax error further on, must both be freed without
  // recursion too.
  const std::string replaced = "{\"a\":" + nestedArrays(9999) + ",\"a\":1}";
  // The value of "a" is complete, at 10000 levels with the outer object, and the 5000 arrays of
  // "b" are closed too when the x turns up where a comma or brace must stand. Both trees are
  // therefore there to be freed at the failure.
  const std::string abandoned = "{\"a\":" + objectChain(9999) + ",\"b\":" + nestedArrays(5000) + "x";
  bool replacedOk = false, abandonedOk = true;
  runOnSmallStack([&] {
    replacedOk = json::parseObject(replaced).ok();
    abandonedOk = json::parseObject(abandoned).ok();
  });
  EXPECT_TRUE(replacedOk);
  EXPECT_FALSE(abandonedOk);
}

}  // namespace
