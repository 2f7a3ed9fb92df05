// Content sniffing for files whose name gives no type: the WHATWG MIME
// Sniffing standard's rules for identifying an unknown MIME type, with
// scriptable (HTML/XML) types sniffed too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// How many leading bytes of a file are looked at.
inline constexpr size_t kSniffLength = 512;

// The content type of data that starts with `head` (only its first
// kSniffLength bytes count). Always a type: at worst
// "application/octet-stream".
std::string sniffContentType(std::string_view head);

}  // namespace http
