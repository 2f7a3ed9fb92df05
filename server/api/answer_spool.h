// The body of a large answer, produced whole before any of it is sent: kept
// in memory up to a fixed size, beyond it in an unnamed temporary file. So a
// store read that produces an answer can end before a slow client drains
// it, without the answer ever being held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"

namespace server::api {

class AnswerSpool {
 public:
  // The file goes to $TMPDIR, or /tmp when it is unset or empty; it has no
  // name, so nothing is left behind however the process ends.
  explicit AnswerSpool(std::size_t memoryBytes);
  ~AnswerSpool();
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;

  // Fails once the file can't be made or written ("open /tmp: no space
  // left on device"); from then on nothing more is kept and every append
  // gives that failure again.
  const base::Status& append(std::string_view data);
  const base::Status& status() const { return status_; }

  // Sends everything appended as the answer's body: what stayed in memory
  // in one write, a file by sendfile.
  void sendTo(http::ResponseWriter& w);

 private:
  void moveToFile();
  void writeAll(std::string_view data);

  std::size_t memoryBytes_;
  std::string memory_;
  int fd_ = -1;
  int64_t fileBytes_ = 0;
  std::string dir_;
  base::Status status_;
};

}  // namespace server::api
