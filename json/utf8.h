// UTF-8 validation shared by the encoder and the decoders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::utf8 {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces: 1 for ASCII, 2 to 4 for a
// valid multi-byte lead, 0 for a byte that can never begin a sequence
// (continuation bytes, the overlong leads C0/C1, and F5..FF).
int sequenceLength(unsigned char lead);

// Whether `byte` may stand at `position` (1..3) of a sequence begun by
// `lead`. The second byte's range is narrowed after E0, ED, F0 and F4 so
// that overlong forms, UTF-16 surrogates and values above U+10FFFF are
// rejected (RFC 3629 section 4).
bool continuationFits(unsigned char lead, int position, unsigned char byte);

// Length of the valid sequence starting at s[i], or 0 when the byte there
// doesn't begin one (including a sequence cut short by the end of s).
std::size_t validSequenceAt(std::string_view s, std::size_t i);

// The first position at or after `at` (at most s.size()) where s can be cut
// without splitting a sequence that could be valid: a byte that is no
// continuation byte, or one past three of them in a row.
std::size_t sequenceBoundary(std::string_view s, std::size_t at);

// Appends the UTF-8 form of a code point; surrogates and values above
// U+10FFFF are appended as U+FFFD.
void append(std::string& out, char32_t cp);

}  // namespace json::utf8
