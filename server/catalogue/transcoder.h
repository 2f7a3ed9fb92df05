// Turning an AVI video of a simulation directory into an MP4 beside it.
#pragma once

#include <string>
#include <string_view>

namespace server::catalogue {

// When `filename` (a bare name in `simDir`) ends in ".avi" in any letter
// case, makes simDir/<base>.mp4 with ffmpeg, GPU encoder first and CPU
// encoder second, and removes the AVI. ffmpeg writes to a hidden name
// beside it (".<base>.mp4.partial.mp4"), renamed onto the MP4's only when
// a run succeeds, so a crash at any moment leaves the AVI to convert again. Returns the name to register: the MP4
// name when an MP4 stands there afterwards (made now or found already), else
// `filename`. Failures are logged, never returned. Blocks until ffmpeg ends.
std::string transcodeIfNeeded(const std::string& simDir, const std::string& filename);

// Whether `filename` is of the form a conversion writes to before it is
// complete: found by a pass over a directory, it is what a conversion cut
// off left, to be removed and never registered.
bool isConversionLeftover(std::string_view filename);

}  // namespace server::catalogue
