// The body of a large answer, produced whole before any of it is sent: kept
// in memory up to a fixed size, beyond it in an unnamed temporary file. So a
// store read that produces an answer can end before a slow client drains
// it, without the answer ever being held in memory whole.
//
// Spool files have a budget, per answer and for all answers together (a
// file counts until its last byte has been sent, however long a client
// takes): past either, or when $TMPDIR can't take more, appending fails and
// the caller produces its answer another way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"

namespace server::api {

// What one answer's spool file may hold, and all of them together: a list
// of thousands of runs with large configurations fits the first many times
// over, while clients that don't read can't fill the temporary directory.
inline constexpr int64_t kSpoolBytesPerAnswer = int64_t(256) << 20;
inline constexpr int64_t kSpoolBytesInTotal = int64_t(1) << 30;

class AnswerSpool {
 public:
  // The file goes to $TMPDIR, or /tmp when it is unset or empty; it has no
  // name, so nothing is left behind however the process ends.
  // fileBytes: what its file may hold; totalBytes: what the files of all
  // answers may hold together, this one's included.
  explicit AnswerSpool(std::size_t memoryBytes, int64_t fileBytes = kSpoolBytesPerAnswer,
                       int64_t totalBytes = kSpoolBytesInTotal);
  ~AnswerSpool();
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;

  // Fails once the file can't be made or written ("open /tmp: no space
  // left on device") or the budget is used up; from then on nothing more
  // is kept and every append gives that failure again.
  const base::Status& append(std::string_view data);
  const base::Status& status() const { return status_; }

  // Sends everything appended as the answer's body: what stayed in memory
  // in one write, a file by sendfile.
  void sendTo(http::ResponseWriter& w);

  // Bytes in spool files of every answer, for tests and figures.
  static int64_t spooledBytes();
  // Whether the files of all answers together leave room under totalBytes.
  static bool roomInTotal(int64_t totalBytes = kSpoolBytesInTotal) { return spooledBytes() < totalBytes; }

 private:
  struct File;
  void moveToFile();
  void writeAll(std::string_view data);

  std::size_t memoryBytes_;
  int64_t fileBudget_;
  int64_t totalBudget_;
  std::string memory_;
  std::shared_ptr<File> file_;
  std::string dir_;
  base::Status status_;
};

}  // namespace server::api
