// Turning an AVI video of a simulation directory into an MP4 beside it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace server::catalogue {

// Two uploads of the same AVI (or an upload racing the start-up walk) would
// otherwise run two ffmpeg processes writing one MP4 at once. Calls for the
// same output path therefore take turns, and a later one then finds the
// finished MP4 and only removes its AVI. Paths are compared as text, which
// is enough because every caller joins them the same way. The Catalogue
// holds the one its conversions share.
class ConversionLocks {
 public:
  void lock(const std::string& path);
  void unlock(const std::string& path);

 private:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // map nodes stay put while in use
};

// When `filename` (a bare name in `simDir`) ends in ".avi" in any letter
// case, makes simDir/<base>.mp4 with ffmpeg, GPU encoder first and CPU
// encoder second, and removes the AVI. ffmpeg writes to a hidden name
// beside it (".<base>.mp4.partial.mp4"), renamed onto the MP4's only when
// a run succeeds, so a crash at any moment leaves the AVI to convert again. Returns the name to register: the MP4
// name when an MP4 stands there afterwards (made now or found already), else
// `filename`. Failures are logged, never returned. Blocks until ffmpeg ends;
// a conversion of the same output path waits for the one under way (`locks`).
std::string transcodeIfNeeded(ConversionLocks& locks, const std::string& simDir, const std::string& filename);

// Whether `filename` is of the form a conversion writes to before it is
// complete: found by a pass over a directory, it is what a conversion cut
// off left, to be removed and never registered.
bool isConversionLeftover(std::string_view filename);

}  // namespace server::catalogue
