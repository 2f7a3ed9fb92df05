// An open file descriptor, closed when the handle goes.
#pragma once

#include "sys/unique_fd.h"

namespace server::catalogue {

using FileHandle = sys::UniqueFd;

}  // namespace server::catalogue
