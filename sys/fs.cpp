#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "sys/error_text.h"
#include "sys/fs_calls.h"

namespace sys {
namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

base::Failure fsFailure(std::string_view op, std::string_view path, int err) {
  return base::fail(fsErrorText(op, path, err), err);
}

base::Failure renameFailure(const std::string& from, const std::string& to, int err) {
  return base::fail("rename " + from + " " + to + ": " + errnoText(err), err);
}

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int openDirAt(int dirFd, const char* path, int extraFlags) {
  int fd;
  do {
    fd = fsCalls().openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool lstatAt(int dirFd, const char* path, struct stat& st) {
  return fsCalls().fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Every entry but "." and ".." of an open directory, sorted by name.
struct ReadResult {
  std::vector<DirEntry> entries;
  int err = 0;  // readdir's failure, entries read so far are kept
};

ReadResult readEntries(DIR* dir) {
  ReadResult result;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      result.err = errno;
      // std::string compares as unsigned bytes, which is the order we
      // promise; the tree removal walks in it too, so its first failure is
      // the same from run to run.
      std::sort(result.entries.begin(), result.entries.end(),
                [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
      return result;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (!lstatAt(::dirfd(dir), e->d_name, st)) {
        if (errno == ENOENT) continue;  // gone since the directory was read
      } else {
        isDir = S_ISDIR(st.st_mode);
      }
    }
    result.entries.push_back(DirEntry{std::string(name), isDir});
  }
}

// The entries of the directory open as `fd`, which this takes over and
// closes, read from its start; `startStep` names a failure to begin.
base::Result<std::vector<DirEntry>> readDirFrom(int fd, const std::string& path, std::string_view startStep) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fsFailure(startStep, path, err);
  }
  ::rewinddir(dir);
  ReadResult read = readEntries(dir);
  ::closedir(dir);
  if (read.err != 0) return fsFailure("readdir", path, read.err);
  return std::move(read.entries);
}

}  // namespace

base::Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (holdsNul(path)) return fsFailure("open", path, EINVAL);
  int fd = openDirAt(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return fsFailure("open", path, errno);
  return readDirFrom(fd, path, "open");
}

base::Result<std::vector<DirEntry>> listOpenDir(int dirFd, const std::string& path) {
  // The caller keeps its descriptor: the reading gets a copy of its own.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fsFailure("readdir", path, errno);
  return readDirFrom(own, path, "readdir");
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return fsCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last element ("a/b/" -> "a"), or "" when none is left.
std::string parentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? "/" : path.substr(0, parentEnd + 1);
}

}  // namespace

base::Status makeDirs(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return fsFailure("mkdir", path, EINVAL);
  struct stat st;
  if (fsCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsFailure("mkdir", path, ENOTDIR);
  }
  std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    base::Status parentMade = makeDirs(parent, mode);
    if (!parentMade) return parentMade;
  }
  if (fsCalls().mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST && isDirectory(path)) return {};  // made by someone else meanwhile
  return fsFailure("mkdir", path, err);
}

base::Status renameNoReplace(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return renameFailure(from, to, EINVAL);
  int r;
  do {
    r = fsCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {};
  int err = errno;
  // EEXIST: something stands at `to`; only a directory other than `from`
  // must be refused, anything else gets the ordinary rename below.
  // EINVAL/ENOSYS: the file system has no no-replace rename; check first.
  if (err != EEXIST && err != EINVAL && err != ENOSYS)
    return renameFailure(from, to, err);
  struct stat toSt;
  if (lstatAt(AT_FDCWD, to.c_str(), toSt) && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt;
    if (!lstatAt(AT_FDCWD, from.c_str(), fromSt))
      return renameFailure(from, to, errno);
    if (fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino)
      return renameFailure(from, to, EEXIST);
  }
  // A small window remains here in which a directory could appear at `to`;
  // the kernel then still refuses a non-empty one (ENOTEMPTY).
  do {
    r = fsCalls().rename(from.c_str(), to.c_str());
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {};
  return renameFailure(from, to, errno);
}

namespace {

// Depth-first removal with an explicit stack, so that a deep tree costs heap
// rather than call stack. Each level holds its directory open and works
// through names relative to it, so no path is ever resolved twice and a link
// met on the way is removed, never entered.
class TreeRemover {
 public:
  explicit TreeRemover(std::string top) : top_(std::move(top)) {}
  ~TreeRemover() {
    for (Level& level : stack_) ::closedir(level.dir);
  }
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  base::Status run() {
    struct stat st;
    if (!lstatAt(AT_FDCWD, top_.c_str(), st)) {
      if (errno != ENOENT) note("lstat", top_, errno);
      return outcome();
    }
    if (!S_ISDIR(st.st_mode)) {
      unlinkEntry(AT_FDCWD, top_.c_str(), top_, 0);
      return outcome();
    }
    enter(AT_FDCWD, top_.c_str(), top_);
    while (!stack_.empty()) step();
    return outcome();
  }

 private:
  struct Level {
    DIR* dir;
    std::string path;         // for failure texts
    std::string nameInParent;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };

  void note(std::string_view op, const std::string& path, int err) {
    if (!firstFailure_) firstFailure_ = fsFailure(op, path, err);
  }

  base::Status outcome() const {
    if (firstFailure_) return *firstFailure_;
    return {};
  }

  int parentFd() const { return stack_.empty() ? AT_FDCWD : ::dirfd(stack_.back().dir); }

  void unlinkEntry(int dirFd, const char* name, const std::string& path, int flags) {
    if (fsCalls().unlinkat(dirFd, name, flags) != 0 && errno != ENOENT)
      note("unlinkat", path, errno);
  }

  // Opens a directory and pushes its level; one that can't be opened is
  // still removed when it happens to be empty.
  void enter(int dirFd, const char* name, const std::string& path) {
    int fd = openDirAt(dirFd, name, O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return;
      if (err == ENOTDIR || err == ELOOP) {  // replaced by a non-directory meanwhile
        unlinkEntry(dirFd, name, path, 0);
        return;
      }
      note("open", path, err);
      unlinkEntry(dirFd, name, path, AT_REMOVEDIR);
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      note("open", path, errno);
      ::close(fd);
      return;
    }
    ReadResult read = readEntries(dir);
    if (read.err != 0) note("readdir", path, read.err);
    stack_.push_back(Level{dir, path, name, std::move(read.entries)});
  }

  void step() {
    Level& level = stack_.back();
    if (level.next == level.entries.size()) {
      leave();
      return;
    }
    const DirEntry& entry = level.entries[level.next++];
    int fd = ::dirfd(level.dir);
    std::string path = joined(level.path, entry.name);
    struct stat st;
    if (!lstatAt(fd, entry.name.c_str(), st)) {
      if (errno != ENOENT) note("lstat", path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode))
      enter(fd, entry.name.c_str(), path);  // may grow stack_: `level` is stale after this
    else
      unlinkEntry(fd, entry.name.c_str(), path, 0);
  }

  void leave() {
    Level done = std::move(stack_.back());
    stack_.pop_back();
    ::closedir(done.dir);
    const char* name = stack_.empty() ? top_.c_str() : done.nameInParent.c_str();
    unlinkEntry(parentFd(), name, done.path, AT_REMOVEDIR);
  }

  std::string top_;
  std::vector<Level> stack_;
  std::optional<base::Failure> firstFailure_;
};

// "a/b//" -> "a/b": with a trailing slash the system would follow a final
// symbolic link, and a link must be removed, not its target.
std::string withoutTrailingSlashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, end + 1);
}

}  // namespace

base::Status removeTree(const std::string& path) {
  if (holdsNul(path)) return fsFailure("unlinkat", path, EINVAL);
  return TreeRemover(withoutTrailingSlashes(path)).run();
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && !holdsNul(name);
}

size_t preadFully(int fd, char* out, size_t count, int64_t offset) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd, out + got, count - got, off_t(offset + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

}  // namespace sys
