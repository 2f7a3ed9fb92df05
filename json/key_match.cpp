#include "json/key_match.h"

namespace json {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A

// Length of `key`'s character at i if it stands for `fc` by the extra
// folds, else 0.
std::size_t extraFold(std::string_view key, std::size_t i, char fc) {
  std::string_view rest = key.substr(i);
  char lower = lowerAscii(fc);
  if (lower == 's' && rest.starts_with(kLongS)) return kLongS.size();
  if (lower == 'k' && rest.starts_with(kKelvin)) return kKelvin.size();
  return 0;
}

}  // namespace

bool keysMatchFolded(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  for (char fc : fieldKey) {
    if (i >= key.size()) return false;
    if (lowerAscii(key[i]) == lowerAscii(fc)) {
      ++i;
      continue;
    }
    std::size_t n = extraFold(key, i, fc);
    if (n == 0) return false;
    i += n;
  }
  return i == key.size();
}

}  // namespace json
