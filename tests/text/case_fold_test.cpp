#include "text/case_fold.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Over every code point: only A-Z, I WITH DOT ABOVE and KELVIN SIGN change,
// each to its ASCII lower case; everything else stays as it is.
TEST(LowerToAscii, EveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    char32_t want = c;
    if (c >= U'A' && c <= U'Z') want = c + 32;
    if (c == 0x0130) want = U'i';
    if (c == 0x212A) want = U'k';
    ASSERT_EQ(uint32_t(text::lowerToAscii(c)), uint32_t(want)) << uint32_t(c);
  }
}

}  // namespace
