// Writing an uploaded file into its simulation directory. The content goes
// into an unnamed file there (O_TMPFILE) and gets its name only once it is
// complete and checked: a failed upload leaves the directory as it was, and
// a reader sees the earlier file or the new one, never a mixture. Where the
// file system has no unnamed files, a hidden temporary name stands in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace server::catalogue {

// Every failure below carries the errno as its code and, as its text, the
// step a caller names in an "op path: reason" text: "open", "write", "link"
// or "rename".

// A directory held by its descriptor, so a rename of it doesn't lose it.
class DirHandle {
 public:
  // Opens the directory at path (a link to one is followed). Fails as "open".
  base::Status open(const std::string& path);
  // Takes over an open directory descriptor.
  void adopt(int fd);
  int fd() const { return fd_.get(); }
  // The same directory: same device and inode.
  bool sameAs(const DirHandle& other) const;
  // A second descriptor of the directory. Fails as "open".
  base::Result<DirHandle> duplicate() const;

 private:
  sys::UniqueFd fd_;
};

// Whether a file of that name can be written in the directory, judged before
// anything is linked there, as a plain open for writing would say it: yes
// when nothing stands there, or a regular file we may write, or an entry the
// upload replaces (a symbolic link, wherever it points, and any other
// non-directory). Otherwise it fails as "open" with EISDIR for a directory,
// or the errno of the look-up or of the open (ENAMETOOLONG, EACCES, ...).
base::Status checkDestination(const DirHandle& dir, const std::string& name);

class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // An unnamed file that was never linked simply vanishes; a temporary name
  // is removed.
  ~UploadFile();

  // An unnamed file in the directory (its own descriptor of it is kept).
  // Fails as "open" (EOPNOTSUPP and the like where there are none).
  base::Status openUnnamed(const std::string& dirPath);
  // The same in an open directory, falling back to a hidden temporary name
  // ".upload-XXXXXX" where the file system has no unnamed files.
  base::Status open(const DirHandle& dir);

  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  int64_t size() const { return size_; }
  const DirHandle& dir() const { return dir_; }

  // Appends. Fails as "write" (EIO when the system wrote nothing).
  base::Status write(std::string_view bytes);
  // Appends the first `size` bytes of another file. Fails as "write", a
  // failed read of the source included (EIO when it ends short): to the
  // caller it is this file that couldn't be filled.
  base::Status copyFrom(int from, int64_t size);

  // Gives the file `name` in its directory in one step, replacing whatever
  // non-directory stands there (a symbolic link itself, never its target).
  // Fails as "link" or "rename", whichever step failed.
  base::Status linkAs(const std::string& name);

 private:
  base::Status openIn(bool allowNamed);
  void discard();

  DirHandle dir_;
  sys::UniqueFd fd_;
  int64_t size_ = 0;
  std::string tempName_;  // only when standing in for an unnamed file
};

}  // namespace server::catalogue
