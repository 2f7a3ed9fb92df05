/*
 * Writes an upload into its directory without showing it under its final name before the caller
 * asks for that. UploadFile keeps its own descriptor of the directory, opens an unnamed or
 * temporarily named file through it, takes appended bytes, and linkAs then publishes the result by
 * a link or a rename. tempName_ tells the two kinds apart: while it is set, discard has a
 * directory entry to remove. Names are resolved against the held directory descriptor, so a
 * directory renamed midway still receives its file.
 */
#include "server/catalogue/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "sys/fs_calls.h"

namespace server::catalogue {
namespace {

constexpr int kTempTries = 100;

// ".upload-" and six random letters or digits.
std::string temporaryName() {
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Both bounds are inclusive: sizeof counts 62 characters and the closing NUL, 63, so the last
  // index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = ".upload-";
  for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
  return name;
}

base::Failure failed(const char* op, int err) { return base::fail(op, err); }

// The errors openIn answers with a named file. Kernels that don't know O_TMPFILE see a directory
// opened for writing and say EISDIR. Others, such as ENOSPC, are reported as they are.
bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Links an unnamed file through its /proc entry; where /proc is missing,
// through the descriptor itself (which needs more privilege).
base::Status linkUnnamed(int fd, int dir, const std::string& name) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // EEXIST must leave here with its code intact, as linkAs decides by it whether to replace an
  // entry.
  if (errno != ENOENT) return failed("link", errno);
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) != 0) return failed("link", errno);
  return {};
}

}  // namespace

// ---- DirHandle -------------------------------------------------------------

base::Status DirHandle::open(const std::string& path) {
  // Reset first, so a failed open doesn't leave the handle on the earlier directory.
  fd_.reset();
  fd_.reset(sys::fsCalls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd_.valid()) return failed("open", errno);
  return {};
}

void DirHandle::adopt(int fd) {
  fd_.reset(fd);
}

bool DirHandle::sameAs(const DirHandle& other) const {
  struct stat a, b;
  // Two handles without a directory don't count as the same.
  return fd_.valid() && other.fd_.valid() && ::fstat(fd_.get(), &a) == 0 &&
         ::fstat(other.fd_.get(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<DirHandle> DirHandle::duplicate() const {
  DirHandle copy;
  copy.fd_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.fd_.valid()) return failed("open", errno);
  return copy;
}

// The entry may change between look-up and open: O_NOFOLLOW and O_NONBLOCK keep the open from
// following a link or waiting on a pipe put there meanwhile.
base::Status checkDestination(const DirHandle& dir, const std::string& name) {
  struct stat st;
  if (sys::fsCalls().fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed("open", errno);
  }
  if (S_ISDIR(st.st_mode)) return failed("open", EISDIR);
  if (!S_ISREG(st.st_mode)) return {};  // replaced, never written through
  // Whether we may write it, asked the way the plain open asked it. No
  // truncation: the file keeps its content until the new one replaces it.
  int fd = sys::fsCalls().openat(dir.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return failed("open", errno);
  ::close(fd);
  return {};
}

// ---- UploadFile ------------------------------------------------------------

UploadFile::~UploadFile() { discard(); }

// Must run before dir_ changes, because tempName_ is relative to it.
void UploadFile::discard() {
  fd_.reset();
  if (!tempName_.empty()) (void)sys::fsCalls().unlinkat(dir_.fd(), tempName_.c_str(), 0);
  tempName_.clear();
}

base::Status UploadFile::openUnnamed(const std::string& dirPath) {
  discard();
  if (base::Status opened = dir_.open(dirPath); !opened) return opened;
  return openIn(false);
}

base::Status UploadFile::open(const DirHandle& dir) {
  discard();
  base::Result<DirHandle> copy = dir.duplicate();
  if (!copy) return copy.failure();
  dir_ = std::move(*copy);
  return openIn(true);
}

base::Status UploadFile::openIn(bool allowNamed) {
  size_ = 0;
  // Read and write: a copy into another directory reads it back.
  fd_.reset(sys::fsCalls().openat(dir_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (fd_.valid()) return {};
  int err = errno;
  if (!allowNamed || !noUnnamedFiles(err)) return failed("open", err);
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = temporaryName();
    // O_EXCL makes the name ours or fails with EEXIST, which leads to another random name.
    int flags = O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    fd_.reset(sys::fsCalls().openat(dir_.fd(), name.c_str(), flags, 0666));
    if (fd_.valid()) {
      tempName_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return failed("open", errno);
  }
  return failed("open", EEXIST);
}

base::Status UploadFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, and retrying it could loop for ever.
    if (n <= 0) return failed("write", n < 0 ? errno : EIO);
    bytes.remove_prefix(size_t(n));
    size_ += n;
  }
  return {};
}

base::Status UploadFile::copyFrom(int from, int64_t size) {
  off_t offset = 0;
  char buf[1 << 16];
  while (offset < size) {
    // For 100000 bytes the reads ask for 65536, then 34464; pread leaves the source's own file
    // position alone.
    size_t want = size_t(std::min<int64_t>(size - offset, sizeof buf));
    ssize_t n = ::pread(from, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write", n < 0 ? errno : EIO);
    if (base::Status written = write(std::string_view(buf, size_t(n))); !written) return written;
    offset += n;
  }
  return {};
}

base::Status UploadFile::linkAs(const std::string& name) {
  int dir = dir_.fd();
  if (!tempName_.empty()) {
    if (sys::fsCalls().renameat2(dir, tempName_.c_str(), dir, name.c_str(), 0) != 0) return failed("rename", errno);
    // The file now bears its final name, so discard has nothing to unlink. After a failed rename
    // tempName_ stays set and discard removes the file.
    tempName_.clear();
    return {};
  }
  base::Status linked = linkUnnamed(fd_.get(), dir, name);
  if (linked || linked.code() != EEXIST) return linked;
  // Something stands at the name: link under a temporary name first, then
  // rename it over the old entry, which replaces it in one step.
  for (int i = 0; i < kTempTries; ++i) {
    std::string temp = temporaryName();
    if (base::Status tempLinked = linkUnnamed(fd_.get(), dir, temp); !tempLinked) {
      if (tempLinked.code() == EEXIST) continue;
      return tempLinked;
    }
    if (sys::fsCalls().renameat2(dir, temp.c_str(), dir, name.c_str(), 0) == 0) return {};
    // Saved because the clean-up may overwrite errno.
    int err = errno;
    (void)sys::fsCalls().unlinkat(dir, temp.c_str(), 0);  // the name we just made; nothing else to do if it stays
    return failed("rename", err);
  }
  return failed("link", EEXIST);
}

}  // namespace server::catalogue
