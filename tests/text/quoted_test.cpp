/*
 * Compares quotedText with a table of inputs covering plain text, escapes, control bytes, valid
 * UTF-8 and broken UTF-8.
 */
#include "text/quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(QuotedText, Table) {
  // Inputs with a zero byte need the s suffix, as a plain literal would end at the zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
      {"nul\0byte"s, R"("nul\x00byte")"},
      {"\xC2\x85 C1"s, R"("\u0085 C1")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"s, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""s},
      {"bad \xFF \xC3 \xED\xA0\x80"s, R"("bad \xff \xc3 \xed\xa0\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::quotedText(c.in), c.out) << c.out;
}

}  // namespace
