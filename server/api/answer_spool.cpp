#include "server/api/answer_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "sys/error_text.h"
#include "sys/unique_fd.h"

namespace server::api {
namespace {

std::atomic<int64_t> spooledInTotal{0};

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

// A spool file and its room in the total budget, given back when the last
// holder lets go: the spool, or the connection still sending it.
struct AnswerSpool::File {
  sys::UniqueFd fd;
  int64_t bytes = 0;
  explicit File(int f) : fd(f) {}
  ~File() { spooledInTotal -= bytes; }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

AnswerSpool::AnswerSpool(std::size_t memoryBytes, int64_t fileBytes, int64_t totalBytes)
    : memoryBytes_(memoryBytes), fileBudget_(fileBytes), totalBudget_(totalBytes) {}

AnswerSpool::~AnswerSpool() = default;

int64_t AnswerSpool::spooledBytes() { return spooledInTotal.load(); }

const base::Status& AnswerSpool::append(std::string_view data) {
  if (!status_.ok()) return status_;
  if (!file_ && memory_.size() + data.size() <= memoryBytes_) {
    memory_ += data;
    return status_;
  }
  if (!file_) moveToFile();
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
  file_ = std::make_shared<File>(*fd);
  writeAll(memory_);
  std::string().swap(memory_);  // give the memory back, not just empty it
}

void AnswerSpool::writeAll(std::string_view data) {
  auto size = int64_t(data.size());
  if (file_->bytes + size > fileBudget_ || spooledInTotal.fetch_add(size) + size > totalBudget_) {
    if (file_->bytes + size <= fileBudget_) spooledInTotal -= size;
    status_ = base::fail("write " + dir_ + ": the answer spool's budget is used up", ENOSPC);
    return;
  }
  file_->bytes += size;
  while (!data.empty()) {
    ssize_t n = ::write(file_->fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      status_ = base::fail(sys::fsErrorText("write", dir_, err), err);
      return;
    }
    data.remove_prefix(size_t(n));
  }
}

void AnswerSpool::sendTo(http::ResponseWriter& w) {
  // A client that has gone is no failure of ours: what it missed is dropped.
  if (!file_) (void)w.write(memory_);
  else w.sendFileKeeping(file_->fd.get(), 0, file_->bytes, file_);
}

}  // namespace server::api
