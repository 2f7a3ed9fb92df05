// Writing an uploaded file into its simulation directory. The content goes
// into an unnamed file there (O_TMPFILE) and gets its name only once it is
// complete and checked: a failed upload leaves the directory as it was, and
// a reader sees the earlier file or the new one, never a mixture. Where the
// file system has no unnamed files, a hidden temporary name stands in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// A directory held by its descriptor, so a rename of it doesn't lose it.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // Opens the directory at path (a link to one is followed). 0 or the errno.
  [[nodiscard]] int open(const std::string& path);
  int fd() const { return fd_; }
  // The same directory: same device and inode.
  bool sameAs(const DirHandle& other) const;
  // A second descriptor of the directory; closed when it failed.
  DirHandle duplicate() const;

 private:
  int fd_ = -1;
};

// Why a file of that name can't be written in the directory, judged before
// anything is linked there, as a plain open for writing would say it: 0 when
// nothing stands there, or a regular file we may write, or an entry the
// upload replaces (a symbolic link, wherever it points, and any other
// non-directory); EISDIR for a directory; the errno of the look-up or of the
// open otherwise (ENAMETOOLONG, EACCES, ...).
[[nodiscard]] int destinationProblem(const DirHandle& dir, const std::string& name);

class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // An unnamed file that was never linked simply vanishes; a temporary name
  // is removed.
  ~UploadFile();

  // An unnamed file in the directory (its own descriptor of it is kept).
  // 0, or the errno (EOPNOTSUPP and the like where there are none).
  [[nodiscard]] int openUnnamed(const std::string& dirPath);
  // The same in an open directory, falling back to a hidden temporary name
  // ".upload-XXXXXX" where the file system has no unnamed files.
  [[nodiscard]] int open(const DirHandle& dir);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int64_t size() const { return size_; }
  const DirHandle& dir() const { return dir_; }

  // Appends; 0 or the errno of the failed write.
  [[nodiscard]] int write(std::string_view bytes);
  // Appends the first `size` bytes of another file. 0 or the errno.
  [[nodiscard]] int copyFrom(int from, int64_t size);

  // Gives the file `name` in its directory in one step, replacing whatever
  // non-directory stands there (a symbolic link itself, never its target).
  // 0, or the errno with *op naming the step that failed ("link", "rename").
  [[nodiscard]] int linkAs(const std::string& name, std::string* op);

 private:
  [[nodiscard]] int openIn(bool allowNamed);
  void discard();

  DirHandle dir_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string tempName_;  // only when standing in for an unnamed file
};

}  // namespace server
