// Turning an AVI video of a simulation directory into an MP4 beside it.
#pragma once

#include <string>

namespace server::catalogue {

// When `filename` (a bare name in `simDir`) ends in ".avi" in any letter
// case, makes simDir/<base>.mp4 with ffmpeg, GPU encoder first and CPU
// encoder second, and removes the AVI. Returns the name to register: the MP4
// name when an MP4 stands there afterwards (made now or found already), else
// `filename`. Failures are logged, never returned. Blocks until ffmpeg ends.
std::string transcodeIfNeeded(const std::string& simDir, const std::string& filename);

}  // namespace server::catalogue
