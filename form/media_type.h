// Parsing of header values made of a type and ";"-separated parameters:
// Content-Type (RFC 7231 §3.1.1.1) and Content-Disposition (RFC 6266 §4.1,
// RFC 7578 §4.2), with extended parameters (RFC 5987, RFC 2231).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct MediaType {
  // In lower case: "multipart/form-data", or "form-data" for a disposition.
  std::string type;
  // Names in lower case, values unquoted. An extended parameter (name*) or a
  // continued one (name*0, name*1*, ...) is decoded to UTF-8 and stored under
  // its bare name, taking precedence over the plain name=value; one that does
  // not decode (unknown charset, bad %-escape, invalid UTF-8) is dropped.
  std::map<std::string, std::string> params;
};

// "type/subtype *(OWS ; OWS name=value)". Nullopt when the text does not
// parse: missing subtype, a parameter without "=" or value, an unterminated
// quoted string, a control character in a quoted string, or a parameter name
// given twice. A trailing ";" and white space around "=" are tolerated.
[[nodiscard]] std::optional<MediaType> parseMediaType(std::string_view value);

// The same grammar with a single token as the type ("form-data; name=x").
[[nodiscard]] std::optional<MediaType> parseDisposition(std::string_view value);

// An RFC 5987 ext-value, charset'language'%-encoded bytes, as UTF-8. Charsets
// UTF-8 and ISO-8859-1 (any case); nullopt for others, a malformed value or
// bytes that are not valid UTF-8. A %00 escape yields a NUL byte: callers that
// hand the result to the OS must check for it.
[[nodiscard]] std::optional<std::string> decodeExtValue(std::string_view value);

}  // namespace http
