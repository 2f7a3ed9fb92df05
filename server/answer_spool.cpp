#include "server/answer_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/error_text.h"

namespace server {
namespace {

std::string temporaryDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A file without a name: O_TMPFILE where the file system has it, else a
// named one removed at once.
int openUnnamed(const std::string& dir, std::string* error) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *error = sys::fsErrorText("open", dir, errno);
    return -1;
  }
  std::string path = dir + "/answer-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = sys::fsErrorText("open", path, errno);
    return -1;
  }
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

AnswerSpool::AnswerSpool(std::size_t memoryBytes) : memoryBytes_(memoryBytes) {}

AnswerSpool::~AnswerSpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool AnswerSpool::append(std::string_view data) {
  if (!error_.empty()) return false;
  if (fd_ < 0 && memory_.size() + data.size() <= memoryBytes_) {
    memory_ += data;
    return true;
  }
  if (fd_ < 0 && !moveToFile()) return false;
  return writeAll(data);
}

bool AnswerSpool::moveToFile() {
  dir_ = temporaryDir();
  fd_ = openUnnamed(dir_, &error_);
  if (fd_ < 0) return false;
  bool ok = writeAll(memory_);
  std::string().swap(memory_);  // give the memory back, not just empty it
  return ok;
}

bool AnswerSpool::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = sys::fsErrorText("write", dir_, n < 0 ? errno : ENOSPC);
      return false;
    }
    data.remove_prefix(size_t(n));
    fileBytes_ += n;
  }
  return true;
}

void AnswerSpool::sendTo(http::ResponseWriter& w) {
  // A client that has gone is no failure of ours: what it missed is dropped.
  if (fd_ < 0) (void)w.write(memory_);
  else w.sendFile(fd_, 0, fileBytes_);
}

}  // namespace server
