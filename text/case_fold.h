// Lower-casing for matching against ASCII text.
#pragma once

namespace text {

// c's simple lower-case mapping (UnicodeData.txt, field 13) where that
// mapping is an ASCII letter, else c itself. Besides 'A'..'Z' exactly two
// code points lower-case to ASCII:
//   0130;LATIN CAPITAL LETTER I WITH DOT ABOVE;Lu;0;L;0049 0307;;;;N;LATIN CAPITAL LETTER I DOT;;;0069;
//   212A;KELVIN SIGN;Lu;0;L;004B;;;;N;DEGREES KELVIN;;;006B;
// so comparing the result with an ASCII character gives the same answer as
// comparing the full Unicode lower case would.
char32_t lowerToAscii(char32_t c);

}  // namespace text
