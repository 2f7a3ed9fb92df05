/*
 * Checks percentEncode with a predicate that keeps only ASCII letters.
 */
#include "text/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

bool lettersOnly(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(PercentEncode, KeptBytesStayOthersBecomeUpperHex) {
  EXPECT_EQ(text::percentEncode("", lettersOnly), "");
  EXPECT_EQ(text::percentEncode("Ab c/%", lettersOnly), "Ab%20c%2F%25");
  // The s suffix keeps the leading zero byte; a plain literal would convert to an empty view.
  EXPECT_EQ(text::percentEncode("\x00\x7f\x80\xff"s, lettersOnly), "%00%7F%80%FF");
  EXPECT_EQ(text::percentEncode("caf\xC3\xA9", lettersOnly), "caf%C3%A9");
}

}  // namespace
