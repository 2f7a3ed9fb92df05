// A path below a run's directory as a request gives it ("frames/0001.png"):
// plain names only, so that joined to the directory it can't climb out of
// it or reach the system as another path than it reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/catalogue/upload_file.h"

namespace server::catalogue {

constexpr size_t kMaxRunPathSegments = 32;
constexpr size_t kMaxRunPathBytes = 4096;

// The segments of a path of at most kMaxRunPathSegments plain names (none
// empty, ".", "..", or holding NUL or another control character) and at
// most kMaxRunPathBytes bytes. Fails with a 400 naming the rule broken.
base::Result<std::vector<std::string>> runPathSegments(std::string_view path);

// Opens the folder `segments` names below `top`, creating missing folders
// on the way. Never follows a link: a segment that is a link fails with
// 400 "Invalid path: through a link at NAME", one that is no folder with
// 400 "Invalid path: not a folder: NAME"; other failures are 500 with the
// step and errno.
base::Result<DirHandle> openRunFolder(const DirHandle& top, std::span<const std::string> segments);

}  // namespace server::catalogue
