// Texts of system errors as this server writes them to clients and the log.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// The system's description of an errno value in lower case, e.g.
// "no such file or directory", "permission denied", "file exists".
std::string errnoText(int err);

// A failed file-system operation: "open ../results/x: permission denied".
std::string fsErrorText(std::string_view op, std::string_view path, int err);

}  // namespace sys
