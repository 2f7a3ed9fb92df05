/*
 * Turns a header value into a lower-case type and a map of decoded parameters. One Cursor walks
 * the text from left to right: parse reads the type, parseParams gathers the parameters under
 * their raw names, stars included, and resolve then folds the extended and continued forms into
 * their bare names. A syntax error rejects the whole value, whereas an extended parameter that
 * fails to decode is merely left out.
 */
#include "form/media_type.h"

#include <cstdint>
#include <cstring>

#include "http/url.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace http {
namespace {

using Params = std::map<std::string, std::string>;

// tspecials of RFC 2045 §5.1: the only characters a backslash escapes in a
// quoted value. Elsewhere a backslash stays literal, so a client that sends
// an unescaped Windows path ("C:\dir\f.txt") keeps its backslashes.
bool isTSpecial(unsigned char c) {
  // strchr also matches the terminating NUL of its string, so without the zero test a NUL byte
  // would count as a special.
  return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

// qdtext / quoted-pair octets: HTAB, SP, visible ASCII, obs-text.
bool isQuotedTextChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::toLowerAscii(c);
  return out;
}

// A read position over text it doesn't own, so the viewed characters must outlive it. peek and
// skip don't check for the end; callers test atEnd first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  bool take(char c) {
    if (atEnd() || peek() != c) return false;
    ++i_;
    return true;
  }
  // Empty when the next character can't be in a token; callers treat that as a syntax error.
  std::string_view token() {
    size_t from = i_;
    while (!atEnd() && text::isTokenChar(static_cast<unsigned char>(peek()))) ++i_;
    return s_.substr(from, i_ - from);
  }
  // After the opening quote; false on an unterminated string or a control byte.
  bool quoted(std::string& out) {
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (!isQuotedTextChar(c)) return false;
      if (c == '\\' && !atEnd() && isTSpecial(static_cast<unsigned char>(peek()))) c = static_cast<unsigned char>(s_[i_++]);
      out += char(c);
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool parseValue(Cursor& in, std::string& value) {
  // An empty quoted value is accepted (name=""), an empty bare one (name=) is not.
  if (in.take('"')) return in.quoted(value);
  value = std::string(in.token());
  return !value.empty();
}

// *( OWS ";" OWS name OWS "=" OWS value ) OWS, names lowered, no repeats.
bool parseParams(Cursor& in, Params& raw) {
  for (;;) {
    in.skipSpace();
    if (in.atEnd()) return true;
    if (!in.take(';')) return false;
    in.skipSpace();
    if (in.atEnd()) return true;  // a trailing ";"
    std::string name = lowered(in.token());
    if (name.empty()) return false;
    in.skipSpace();
    if (!in.take('=')) return false;
    in.skipSpace();
    std::string value;
    if (!parseValue(in, value)) return false;
    // Names are compared after lowering, so "Name" and "name" collide, while "name" and "name*"
    // are separate keys and may both appear.
    if (!raw.emplace(std::move(name), std::move(value)).second) return false;
  }
}

std::optional<std::string> toUtf8(std::string_view charset, std::string bytes) {
  std::string cs = lowered(charset);
  if (cs == "utf-8") {
    if (!text::utf8::isValid(bytes)) return std::nullopt;
    return bytes;
  }
  if (cs != "iso-8859-1") return std::nullopt;
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Each byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9.
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// charset'language'rest: splits off the charset; nullopt without both quotes.
std::optional<std::pair<std::string_view, std::string_view>> splitExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // Only the first two quotes separate; later ones belong to the value. The language between them
  // is discarded.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  return std::make_pair(v.substr(0, q1), v.substr(q2 + 1));
}

// RFC 2231 §4.1: base*0, base*1, ... joined in order; a section named with a
// trailing "*" is %-encoded, and the first such carries the charset.
std::optional<std::string> joinContinuation(const Params& raw, const std::string& base) {
  std::string bytes, charset;
  bool encoded = false;
  for (size_t n = 0;; ++n) {
    std::string key = base + "*" + std::to_string(n);
    auto plain = raw.find(key), ext = raw.find(key + "*");
    // If a section comes in both forms, the encoded one is used.
    if (ext != raw.end()) {
      std::string_view text = ext->second;
      if (n == 0) {
        auto parts = splitExtValue(text);
        if (!parts) return std::nullopt;
        charset = std::string(parts->first);
        encoded = true;
        text = parts->second;
      }
      auto piece = percentDecode(text);
      if (!piece) return std::nullopt;
      bytes += *piece;
    } else if (plain != raw.end()) {
      bytes += plain->second;
    } else {
      if (n == 0) return std::nullopt;
      // The first missing number ends the value: with *0, *1 and *3 present, *3 is ignored.
      break;
    }
  }
  if (!encoded) return bytes;
  // Converted only once joined, since a multi-byte character may be split between two sections.
  return toUtf8(charset, std::move(bytes));
}

// Plain parameters first; a decodable base* or continuation replaces them.
Params resolve(const Params& raw) {
  Params out;
  for (const auto& [name, value] : raw)
    if (name.find('*') == std::string::npos) out[name] = value;
  for (const auto& [name, value] : raw) {
    size_t star = name.find('*');
    if (star == std::string::npos) continue;
    std::string base = name.substr(0, star);
    std::optional<std::string> decoded;
    if (star + 1 == name.size()) {
      decoded = decodeExtValue(value);
    } else if (name.compare(star, std::string::npos, "*0") == 0 ||
               name.compare(star, std::string::npos, "*0*") == 0) {
      // Holds even if base* doesn't decode: the continuation is still skipped and a plain value,
      // if given, stays.
      if (raw.count(base + "*")) continue;  // the single extended form wins
      decoded = joinContinuation(raw, base);
    }
    if (decoded) out[base] = std::move(*decoded);
  }
  return out;
}

std::optional<MediaType> parse(std::string_view value, bool withSubtype) {
  Cursor in(value);
  in.skipSpace();
  MediaType mt;
  mt.type = lowered(in.token());
  if (mt.type.empty()) return std::nullopt;
  if (withSubtype) {
    // No blanks are skipped around the slash, so "text /html" is refused.
    if (!in.take('/')) return std::nullopt;
    std::string sub = lowered(in.token());
    if (sub.empty()) return std::nullopt;
    mt.type += '/';
    mt.type += sub;
  }
  Params raw;
  if (!parseParams(in, raw)) return std::nullopt;
  mt.params = resolve(raw);
  return mt;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) { return parse(value, true); }

std::optional<MediaType> parseDisposition(std::string_view value) { return parse(value, false); }

std::optional<std::string> decodeExtValue(std::string_view value) {
  auto parts = splitExtValue(value);
  if (!parts) return std::nullopt;
  // Decoding follows the split, so a %27 in the value can't pass for a separator.
  auto bytes = percentDecode(parts->second);
  if (!bytes) return std::nullopt;
  return toUtf8(parts->first, std::move(*bytes));
}

}  // namespace http
