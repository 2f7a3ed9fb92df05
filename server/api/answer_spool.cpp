#include "server/api/answer_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/error_text.h"

namespace server::api {
namespace {

std::string temporaryDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A file without a name: O_TMPFILE where the file system has it, else a
// named one removed at once.
base::Result<int> openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return base::fail(sys::fsErrorText("open", dir, errno), errno);
  std::string path = dir + "/answer-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(sys::fsErrorText("open", path, errno), errno);
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

AnswerSpool::AnswerSpool(std::size_t memoryBytes) : memoryBytes_(memoryBytes) {}

AnswerSpool::~AnswerSpool() {
  if (fd_ >= 0) ::close(fd_);
}

const base::Status& AnswerSpool::append(std::string_view data) {
  if (!status_.ok()) return status_;
  if (fd_ < 0 && memory_.size() + data.size() <= memoryBytes_) {
    memory_ += data;
    return status_;
  }
  if (fd_ < 0) moveToFile();
  if (status_.ok()) writeAll(data);
  return status_;
}

void AnswerSpool::moveToFile() {
  dir_ = temporaryDir();
  base::Result<int> fd = openUnnamed(dir_);
  if (!fd.ok()) {
    status_ = fd.failure();
    return;
  }
  fd_ = *fd;
  writeAll(memory_);
  std::string().swap(memory_);  // give the memory back, not just empty it
}

void AnswerSpool::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      status_ = base::fail(sys::fsErrorText("write", dir_, err), err);
      return;
    }
    data.remove_prefix(size_t(n));
    fileBytes_ += n;
  }
}

void AnswerSpool::sendTo(http::ResponseWriter& w) {
  // A client that has gone is no failure of ours: what it missed is dropped.
  if (fd_ < 0) (void)w.write(memory_);
  else w.sendFile(fd_, 0, fileBytes_);
}

}  // namespace server::api
