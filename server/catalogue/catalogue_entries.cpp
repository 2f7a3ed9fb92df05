#include "server/catalogue/catalogue_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "server/catalogue/simulation_dir.h"
#include "sys/fs.h"

namespace server::catalogue {
namespace {

// The canonical absolute path, or "" when it can't be resolved.
std::string resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The part of `real` below `root`, or "" when it isn't strictly below it.
std::string belowRoot(const std::string& root, const std::string& real) {
  if (root.empty() || real.size() <= root.size() + 1) return "";
  if (real.compare(0, root.size(), root) != 0 || real[root.size()] != '/') return "";
  return real.substr(root.size() + 1);
}

void takeStatus(CatalogueEntry& e, const struct stat& st) {
  e.kind = S_ISDIR(st.st_mode) ? CatalogueEntry::Kind::Dir : CatalogueEntry::Kind::File;
  e.regular = S_ISREG(st.st_mode);
  e.size = e.kind == CatalogueEntry::Kind::Dir ? 0 : int64_t(st.st_size);
  e.modified = int64_t(st.st_mtim.tv_sec);
}

// Fills in one entry; false when it vanished since the listing.
bool describe(const std::string& root, const std::string& dirPath, CatalogueEntry& e) {
  std::string path = dirPath + "/" + e.name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    takeStatus(e, st);
    return true;
  }
  // A link counts as its target only while that target lies inside the root.
  std::string target = resolve(path);
  if (!belowRoot(root, target).empty() && ::stat(target.c_str(), &st) == 0) {
    takeStatus(e, st);
    e.target = std::move(target);
    return true;
  }
  e.kind = CatalogueEntry::Kind::Link;
  e.regular = false;
  return true;
}

}  // namespace

base::Status listCatalogueEntries(const std::string& resultsRoot, const std::string& simName, std::string& realDir,
                                  const std::function<bool(CatalogueEntry&)>& visit) {
  realDir.clear();
  std::string root = resolve(resultsRoot);
  std::string dirPath = simulationDir(resultsRoot, simName);
  struct stat st;
  if (::lstat(dirPath.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::string resolvedDir = resolve(dirPath);
  // A dangling link in the directory's place, or one that leads out of the
  // root, is no directory of ours.
  if (!sys::isPlainName(simName) || (S_ISLNK(st.st_mode) && belowRoot(root, resolvedDir).empty())) return {};
  base::Result<std::vector<sys::DirEntry>> listing = sys::listDir(dirPath);
  if (!listing) return listing.failure();
  realDir = std::move(resolvedDir);
  for (sys::DirEntry& d : *listing) {
    CatalogueEntry e;
    e.name = std::move(d.name);
    if (describe(root, dirPath, e) && !visit(e)) break;
  }
  return {};
}

int openInsideResults(const std::string& resultsRoot, const std::string& realPath) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string root = resolve(resultsRoot);
  std::string below = belowRoot(root, realPath);
  if (below.empty()) {
    errno = EXDEV;
    return -1;
  }
  int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return -1;
  struct open_how how {};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(::syscall(SYS_openat2, rootFd, below.c_str(), &how, sizeof how));
  int saved = errno;
  ::close(rootFd);
  // Kernels before 5.6: the last component at least must be no link.
  if (fd < 0 && saved == ENOSYS) return ::open(realPath.c_str(), kFlags | O_NOFOLLOW);
  errno = saved;
  return fd;
}

std::string rfc3339Utc(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm utc {};
  char text[64];
  if (::gmtime_r(&t, &utc) == nullptr || ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return "0001-01-01T00:00:00Z";
  return text;
}

}  // namespace server::catalogue
