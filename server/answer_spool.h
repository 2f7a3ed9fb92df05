// The body of a large answer, produced whole before any of it is sent: kept
// in memory up to a fixed size, beyond it in an unnamed temporary file. So a
// store read that produces an answer can end before a slow client drains
// it, without the answer ever being held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace server {

class AnswerSpool {
 public:
  // The file goes to $TMPDIR, or /tmp when it is unset or empty; it has no
  // name, so nothing is left behind however the process ends.
  explicit AnswerSpool(std::size_t memoryBytes);
  ~AnswerSpool();
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;

  // False once the file can't be made or written; error() then says why
  // ("open /tmp: no space left on device") and nothing more is kept.
  bool append(std::string_view data);
  const std::string& error() const { return error_; }

  // Sends everything appended as the answer's body: what stayed in memory
  // in one write, a file by sendfile.
  void sendTo(http::ResponseWriter& w);

 private:
  bool moveToFile();
  bool writeAll(std::string_view data);

  std::size_t memoryBytes_;
  std::string memory_;
  int fd_ = -1;
  int64_t fileBytes_ = 0;
  std::string dir_;
  std::string error_;
};

}  // namespace server
