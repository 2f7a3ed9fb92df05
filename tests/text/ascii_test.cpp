/*
 * Checks the ASCII helpers against expectations worked out separately, three of them over all 256
 * byte values, so that a wrong range edge shows up as the failing byte's number.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, HexDigitValueOfEveryByte) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int b = 0; b < 256; ++b) {
    char c = char(b);
    size_t at = digits.find(c);
    // Positions 16 to 21 are the upper-case letters, so taking 6 off gives them the values of the
    // lower-case ones: 'A' is found at 16 and gives 10.
    int want = at == std::string::npos ? -1 : at < 16 ? int(at) : int(at) - 6;
    EXPECT_EQ(text::hexDigitValue(c), want) << b;
  }
}

TEST(Ascii, TrimBlanksTakesOnlySpacesAndTabs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {" \t ", ""},           {"a", "a"},          {"\t a b \t", "a b"},
      {"\r\na\n", "\r\na\n"}, {"\v a", "\v a"},   {"a\xC2\xA0", "a\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trimBlanks(c.in), c.out) << c.in;
}

TEST(Ascii, CaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(text::equalsIgnoringCase("Content-TYPE", "content-type"));
  EXPECT_FALSE(text::equalsIgnoringCase("chunked", "chunke"));
  EXPECT_FALSE(text::equalsIgnoringCase("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
  EXPECT_FALSE(text::equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));  // no folding beyond ASCII
  for (int b = 0; b < 256; ++b) {
    char c = char(b);
    // The range is tested on the int b, since c may be negative from 128 up where char is signed.
    char want = b >= 'A' && b <= 'Z' ? char(b + 32) : c;
    EXPECT_EQ(text::toLowerAscii(c), want) << b;
  }
}

TEST(Ascii, TokenCharsAreTheVisibleNonSeparators) {
  const std::string tchars = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    bool want = b != 0 && (alnum || tchars.find(char(b)) != std::string::npos);
    EXPECT_EQ(text::isTokenChar(static_cast<unsigned char>(b)), want) << b;
  }
}

}  // namespace
