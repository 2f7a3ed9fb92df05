/*
 * Turns a requested path into checked names, then walks those names folder by folder from an open
 * handle. Each step works relative to the folder opened just before, so no joined path is resolved
 * again from the top. The walk doesn't check the names itself, so they must come from
 * runPathSegments.
 */
#include "server/catalogue/run_path.h"

#include "server/catalogue/fault.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/fs_calls.h"

namespace server::catalogue {
namespace {

// The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so as
// control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

base::Failure invalid(const std::string& why) { return base::fail("Invalid path: " + why, kRefusedInput); }

}  // namespace

base::Result<std::vector<std::string>> runPathSegments(std::string_view path) {
  if (path.size() > kMaxRunPathBytes) return invalid("longer than " + std::to_string(kMaxRunPathBytes) + " bytes");
  if (std::any_of(path.begin(), path.end(), isControl)) return invalid("a NUL or control character");
  std::vector<std::string> segments;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // Catches an empty path, a leading or doubled slash, and a trailing one: "a/" leaves "" for
    // the second round.
    if (segment.empty()) return invalid("an empty segment");
    if (segment == "." || segment == "..") return invalid("a \".\" or \"..\" segment");
    segments.emplace_back(segment);
    if (segments.size() > kMaxRunPathSegments)
      return invalid("more than " + std::to_string(kMaxRunPathSegments) + " segments");
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

base::Result<DirHandle> openRunFolder(const DirHandle& top, std::span<const std::string> segments) {
  // The walk replaces its own handle, so `top` stays as it was; with no segments the duplicate is
  // the result.
  base::Result<DirHandle> current = top.duplicate();
  if (!current) return base::fail("open: " + current.error(), current.code());
  std::string walked;
  for (const std::string& segment : segments) {
    walked += walked.empty() ? segment : "/" + segment;
    int at = current->fd();
    struct stat st;
    if (sys::fsCalls().fstatat(at, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::fail("stat " + walked, errno);
      // EEXIST means someone else made the entry since the stat; the second stat then shows what
      // stands there.
      if (::mkdirat(at, segment.c_str(), 0777) != 0 && errno != EEXIST) return base::fail("mkdir " + walked, errno);
      if (sys::fsCalls().fstatat(at, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail("stat " + walked, errno);
    }
    if (S_ISLNK(st.st_mode)) return invalid("through a link at " + walked);
    if (!S_ISDIR(st.st_mode)) return invalid("not a folder: " + walked);
    DirHandle next;
    // The stat alone isn't enough: O_NOFOLLOW makes the open fail if a link took the folder's
    // place in between.
    int fd = sys::fsCalls().openat(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno == ELOOP ? invalid("through a link at " + walked) : base::fail("open " + walked, errno);
    next.adopt(fd);
    *current = std::move(next);
  }
  return current;
}

}  // namespace server::catalogue
