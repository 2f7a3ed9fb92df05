/*
 * Maps a code point by one range test and two single exceptions.
 */
#include "text/case_fold.h"

namespace text {

char32_t lowerToAscii(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == 0x0130) return U'i';
  if (c == 0x212A) return U'k';
  return c;
}

}  // namespace text
