/*
 * Checks encoder and decoder against each other over every code point, then the decoder alone on
 * ill-formed bytes and at an offset inside longer text.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Every code point encodes and decodes back to itself; surrogates and
// values past U+10FFFF come out as U+FFFD.
TEST(Utf8, EveryCodePointRoundTrips) {
  // The bound is one past U+10FFFF, so the loop also takes in a value too large to encode.
  for (char32_t cp = 0; cp <= 0x110000; ++cp) {
    std::string out;
    text::utf8::append(out, cp);
    bool representable = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!representable) {
      ASSERT_EQ(out, text::utf8::kReplacement) << uint32_t(cp);
      continue;
    }
    char32_t back = 0;
    ASSERT_EQ(text::utf8::decodeAt(out, 0, &back), out.size()) << uint32_t(cp);
    ASSERT_EQ(uint32_t(back), uint32_t(cp));
    ASSERT_TRUE(text::utf8::isValid(out));
  }
}

TEST(Utf8, IllFormedSequencesDecodeToNothing) {
  const std::string cases[] = {
      "\x80"s,             "\xBF"s,              "\xC0\x80"s,        "\xC1\xBF"s,  // continuation, overlong leads
      "\xE0\x80\x80"s,     "\xE0\x9F\xBF"s,      "\xF0\x8F\xBF\xBF"s,            // overlong forms
      "\xED\xA0\x80"s,     "\xED\xBF\xBF"s,                                      // surrogates
      "\xF4\x90\x80\x80"s, "\xF5\x80\x80\x80"s,  "\xFF"s,                        // past U+10FFFF
      "\xC3"s,             "\xE2\x82"s,          "\xF0\x9F\x98"s,                // cut short
      "\xC3\x41"s,         "\xE2\x28\xA1"s,                                      // no continuation
  };
  for (const std::string& s : cases) {
    // A marker value that must survive, because decodeAt writes to cp only on success.
    char32_t cp = 0x1234;
    EXPECT_EQ(text::utf8::decodeAt(s, 0, &cp), 0u) << testing::PrintToString(s);
    EXPECT_EQ(uint32_t(cp), 0x1234u);
    // The valid prefix makes isValid get past two good characters before it meets the bad
    // sequence.
    EXPECT_FALSE(text::utf8::isValid("ok" + s));
  }
}

TEST(Utf8, DecodesInsideLongerText) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xAC
  // escape.
  std::string s = "a\xE2\x82\xAC" "b";
  char32_t cp = 0;
  EXPECT_EQ(text::utf8::decodeAt(s, 1, &cp), 3u);
  EXPECT_EQ(uint32_t(cp), 0x20ACu);
  EXPECT_EQ(text::utf8::sequenceLength(0xF4), 4);
  EXPECT_TRUE(text::utf8::isValid(""));
}

}  // namespace
