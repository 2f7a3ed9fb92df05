#include "server/catalogue/transcoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "sys/fs.h"
#include "sys/log.h"
#include "sys/process.h"
#include "text/case_fold.h"
#include "text/utf8.h"

namespace server::catalogue {
namespace {

constexpr const char* ffmpegProgram = "ffmpeg";
constexpr const char* gpuEncoder = "h264_nvenc";
constexpr const char* cpuEncoder = "libx264";

// ---- Lower-casing the extension ------------------------------------------

constexpr char32_t invalidUtf8 = 0xFFFD;

// Decodes one UTF-8 sequence at s[i], advancing i; a malformed one yields
// U+FFFD for its first byte, which lower-cases to nothing that could match.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  char32_t c = invalidUtf8;
  size_t n = text::utf8::decodeAt(s, i, &c);
  i += n == 0 ? 1 : n;
  return c;
}

bool lowersToAvi(std::string_view ext) {
  static constexpr char32_t avi[] = {U'.', U'a', U'v', U'i'};
  size_t i = 0;
  for (char32_t want : avi) {
    if (i >= ext.size() || text::lowerToAscii(decodeUtf8(ext, i)) != want) return false;
  }
  return i == ext.size();
}

// ---- Names and paths ------------------------------------------------------

struct NameParts {
  std::string_view base;
  std::string_view ext;  // from the last "." after the last "/", "" when none
};

NameParts splitLastExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// ---- One writer per output path -----------------------------------------

// Two uploads of the same AVI (or an upload racing the start-up walk) would
// otherwise run two ffmpeg processes writing one MP4 at once. Calls for the
// same output path therefore take turns, and a later one then finds the
// finished MP4 and only removes its AVI. Paths are compared as text, which
// is enough because every caller joins them the same way.
class OutputPathLocks {
 public:
  void lock(const std::string& path) {
    Entry* entry;
    {
      std::lock_guard guard(mutex_);
      entry = &entries_[path];
      ++entry->users;
    }
    entry->mutex.lock();
  }

  void unlock(const std::string& path) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(path);
    it->second.mutex.unlock();
    if (--it->second.users == 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // map nodes stay put while in use
};

OutputPathLocks outputLocks;

class OutputPathGuard {
 public:
  explicit OutputPathGuard(const std::string& path) : path_(path) { outputLocks.lock(path_); }
  ~OutputPathGuard() { outputLocks.unlock(path_); }
  OutputPathGuard(const OutputPathGuard&) = delete;
  OutputPathGuard& operator=(const OutputPathGuard&) = delete;

 private:
  std::string path_;
};

// ---- Running ffmpeg -------------------------------------------------------

std::vector<std::string> ffmpegArgs(const std::string& aviPath, const char* encoder,
                                    const std::string& mp4Path) {
  return {"-y", "-i", aviPath, "-c:v", encoder, "-pix_fmt", "yuv420p",
          "-movflags", "+faststart", mp4Path};
}

// Anything at all standing at the path counts as a finished MP4. lstat, so
// that a symbolic link there is taken as it stands and ffmpeg never writes
// through one to wherever it points.
bool somethingAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool convert(const std::string& aviPath, const std::string& mp4Path) {
  sys::logLine("Attempting GPU Transcoding (h264_nvenc) " + aviPath + " to " + mp4Path + "...\n");
  if (sys::runProgram(ffmpegProgram, ffmpegArgs(aviPath, gpuEncoder, mp4Path))) return true;
  sys::logLine("GPU transcoding failed/unavailable, falling back to CPU (libx264) for " +
               aviPath + "...\n");
  base::Status cpu = sys::runProgram(ffmpegProgram, ffmpegArgs(aviPath, cpuEncoder, mp4Path));
  if (cpu) return true;
  sys::logError("Failed to transcode (both GPU and CPU):", cpu.error());
  // A failed run may leave a partial MP4. Left there, the next upload of the
  // same AVI or the next start-up would take it for a finished conversion
  // and delete the AVI, so whatever the runs left goes.
  if (base::Status removed = sys::removeTree(mp4Path); !removed)
    sys::logError("Error removing partial MP4:", removed.error());
  return false;
}

}  // namespace

std::string transcodeIfNeeded(const std::string& simDir, const std::string& filename) {
  // A NUL would cut the paths short at the system call and name other files.
  if (filename.find('\0') != std::string::npos || simDir.find('\0') != std::string::npos)
    return filename;
  NameParts parts = splitLastExtension(filename);
  if (!lowersToAvi(parts.ext)) return filename;

  std::string mp4Filename = std::string(parts.base) + ".mp4";
  std::string aviPath = simDir + "/" + filename;
  std::string mp4Path = simDir + "/" + mp4Filename;

  OutputPathGuard guard(mp4Path);
  if (!somethingAt(mp4Path) && !convert(aviPath, mp4Path)) return filename;
  ::unlink(aviPath.c_str());  // the outcome doesn't change the name to register
  return mp4Filename;
}

}  // namespace server::catalogue
