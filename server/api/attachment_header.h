// The Content-Disposition of a download.
#pragma once

#include <string>
#include <string_view>

namespace server::api {

// `attachment; filename="NAME"`. A name that isn't plain printable ASCII
// gets an ASCII stand-in there (each other byte as "_") and its exact UTF-8
// form in `filename*` (RFC 6266 section 4.3, RFC 8187), which browsers
// prefer.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace server::api
