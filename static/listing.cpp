#include "static/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/url.h"
#include "sys/error_text.h"

namespace http {
namespace {

bool entryIsDir(int dirFd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

base::Failure readFailure(const std::string& path, int err) {
  return base::fail(sys::fsErrorText("readdirent", path, err), err);
}

}  // namespace

base::Result<std::vector<sys::DirEntry>> readDirEntries(int dirFd, const std::string& path) {
  // fdopendir takes its descriptor over, so it gets its own copy.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return readFailure(path, errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return readFailure(path, err);
  }
  ::rewinddir(dir);
  std::vector<sys::DirEntry> entries;
  int err = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back({e->d_name, entryIsDir(::dirfd(dir), e)});
  }
  ::closedir(dir);
  if (err != 0) return readFailure(path, err);
  return entries;
}

std::string linkTarget(std::string_view name) {
  size_t slash = name.find('/');
  std::string prefix = name.substr(0, slash).find(':') != std::string_view::npos ? "./" : "";
  return prefix + escapePath(name);
}

std::string listingBody(std::vector<sys::DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const sys::DirEntry& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"" + linkTarget(name) + "\">" + escapeHtml(name) + "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace http
