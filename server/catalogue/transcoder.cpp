#include "server/catalogue/transcoder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "sys/error_text.h"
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

class OutputPathGuard {
 public:
  OutputPathGuard(ConversionLocks& locks, const std::string& path) : locks_(locks), path_(path) { locks_.lock(path_); }
  ~OutputPathGuard() { locks_.unlock(path_); }
  OutputPathGuard(const OutputPathGuard&) = delete;
  OutputPathGuard& operator=(const OutputPathGuard&) = delete;

 private:
  ConversionLocks& locks_;
  std::string path_;
};

// ---- The conversion's own name ----------------------------------------------

// ffmpeg writes to this name beside the MP4's, and the MP4's name appears
// only by a rename once it succeeded: a server or an ffmpeg killed half-way
// then leaves no file at the MP4's name for the next start to take as
// done, and that start converts the AVI again. Hidden (a leading dot), so
// that no one browsing takes it for a result; ending in ".mp4", so that
// ffmpeg picks the same container by the name.
constexpr std::string_view kPartialPrefix = ".";
constexpr std::string_view kPartialSuffix = ".partial.mp4";
// What every such name ends in: an MP4's name (".mp4" at the least), then the suffix.
constexpr std::string_view kPartialTail = ".mp4.partial.mp4";

std::string partialName(const std::string& mp4Filename) {
  return std::string(kPartialPrefix) + mp4Filename + std::string(kPartialSuffix);
}

// Flushes the file or directory at `path` to disk, so that a rename or
// removal that follows can't reach the disk before it.
void flushToDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) sys::logError("Error flushing " + path + ":", sys::errnoText(errno));
  ::close(fd);
}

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

// The finished output onto the MP4's name, on disk before the AVI can go.
// Something put at the MP4's name meanwhile stays: it counts as the
// finished MP4, as it would have before the run.
bool putInPlace(const std::string& partialPath, const std::string& mp4Path, const std::string& simDir) {
  flushToDisk(partialPath);
  if (::renameat2(AT_FDCWD, partialPath.c_str(), AT_FDCWD, mp4Path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err != EEXIST) {
      sys::logError("Error placing the converted MP4:", sys::fsErrorText("rename", partialPath + " " + mp4Path, err));
      (void)sys::removeTree(partialPath);  // a leftover the next start would remove anyway
      return false;
    }
    (void)sys::removeTree(partialPath);
  }
  flushToDisk(simDir);
  return true;
}

// The log lines name the MP4's path, where the result will stand.
bool convert(const std::string& simDir, const std::string& aviPath, const std::string& mp4Path,
             const std::string& partialPath) {
  sys::logLine("Attempting GPU Transcoding (h264_nvenc) " + aviPath + " to " + mp4Path + "...\n");
  // What stands at the name is a cut-off run's, or put there by hand: ffmpeg
  // must not write through a link to wherever it points.
  (void)sys::removeTree(partialPath);
  if (sys::runProgram(ffmpegProgram, ffmpegArgs(aviPath, gpuEncoder, partialPath)))
    return putInPlace(partialPath, mp4Path, simDir);
  sys::logLine("GPU transcoding failed/unavailable, falling back to CPU (libx264) for " +
               aviPath + "...\n");
  base::Status cpu = sys::runProgram(ffmpegProgram, ffmpegArgs(aviPath, cpuEncoder, partialPath));
  if (cpu) return putInPlace(partialPath, mp4Path, simDir);
  sys::logError("Failed to transcode (both GPU and CPU):", cpu.error());
  if (base::Status removed = sys::removeTree(partialPath); !removed)
    sys::logError("Error removing partial MP4:", removed.error());
  return false;
}

}  // namespace

void ConversionLocks::lock(const std::string& path) {
  Entry* entry;
  {
    std::lock_guard guard(mutex_);
    entry = &entries_[path];
    ++entry->users;
  }
  entry->mutex.lock();
}

void ConversionLocks::unlock(const std::string& path) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(path);
  it->second.mutex.unlock();
  if (--it->second.users == 0) entries_.erase(it);
}

std::string transcodeIfNeeded(ConversionLocks& locks, const std::string& simDir, const std::string& filename) {
  // A NUL would cut the paths short at the system call and name other files.
  if (filename.find('\0') != std::string::npos || simDir.find('\0') != std::string::npos)
    return filename;
  NameParts parts = splitLastExtension(filename);
  if (!lowersToAvi(parts.ext)) return filename;

  std::string mp4Filename = std::string(parts.base) + ".mp4";
  std::string aviPath = simDir + "/" + filename;
  std::string mp4Path = simDir + "/" + mp4Filename;
  std::string partialPath = simDir + "/" + partialName(mp4Filename);

  OutputPathGuard guard(locks, mp4Path);
  if (!somethingAt(mp4Path) && !convert(simDir, aviPath, mp4Path, partialPath)) return filename;
  ::unlink(aviPath.c_str());  // the outcome doesn't change the name to register
  return mp4Filename;
}

bool isConversionLeftover(std::string_view filename) {
  return filename.starts_with(kPartialPrefix) && filename.substr(kPartialPrefix.size()).ends_with(kPartialTail);
}

}  // namespace server::catalogue
