// A transport for connection tests: hands out a fixed input in the pieces a
// test chooses (with a would-block between pieces), takes output in pieces
// of a chosen size, and can fail its Nth read or write (and every later one,
// as a reset connection does).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/transport.h"

namespace testing_http {

struct Script {
  std::string input;
  std::vector<size_t> cuts;  // input offsets where a read stops short
  size_t maxWrite = 0;       // bytes taken per write or sendfile, 0 for all
  int failRead = 0;          // 1-based number of the first read that fails, 0 for none
  int failWrite = 0;         // likewise for writes and sendfiles
  size_t writeRoom = SIZE_MAX;  // bytes the peer takes in all; past them writes would block

  // What happened.
  std::string output;
  int reads = 0;
  int writes = 0;
  bool shutDown = false;
};

class ScriptedTransport : public http::Transport {
 public:
  explicit ScriptedTransport(Script& script) : s_(script) {}

  http::IoResult read(char* out, size_t n) override {
    ++s_.reads;
    if (s_.failRead > 0 && s_.reads >= s_.failRead) return failure(ECONNRESET, "read");
    if (blocked_) {
      blocked_ = false;
      return failure(EAGAIN, "read");
    }
    size_t end = s_.input.size();
    for (size_t cut : s_.cuts)
      if (cut > pos_) end = std::min(end, cut);
    size_t take = std::min(n, end - pos_);
    std::copy_n(s_.input.data() + pos_, take, out);
    pos_ += take;
    if (take > 0 && pos_ == end && pos_ < s_.input.size()) blocked_ = true;
    return done(take, "read");
  }

  http::IoResult write(const iovec* pieces, int count, bool) override {
    if (auto fault = countWrite("write")) return *fault;
    size_t room = std::min(s_.maxWrite ? s_.maxWrite : SIZE_MAX, s_.writeRoom - s_.output.size()), taken = 0;
    if (room == 0) return failure(EAGAIN, "write");
    for (int i = 0; i < count && taken < room; ++i) {
      size_t take = std::min(pieces[i].iov_len, room - taken);
      s_.output.append(static_cast<const char*>(pieces[i].iov_base), take);
      taken += take;
    }
    return done(taken, "write");
  }

  http::IoResult sendFile(int fileFd, int64_t offset, size_t count) override {
    if (auto fault = countWrite("sendfile")) return *fault;
    std::string piece(std::min(count, s_.maxWrite ? s_.maxWrite : count), '\0');
    ssize_t n = ::pread(fileFd, piece.data(), piece.size(), offset);
    if (n < 0) return failure(errno, "sendfile");
    s_.output.append(piece.data(), size_t(n));
    return done(size_t(n), "sendfile");
  }

  bool wait(bool, int) override { return true; }
  void shutdownWrite() override { s_.shutDown = true; }

 private:
  static http::IoResult failure(int err, const char* operation) {
    http::IoResult r;
    r.error = std::error_code(err, std::generic_category());
    r.operation = operation;
    return r;
  }
  static http::IoResult done(size_t bytes, const char* operation) {
    http::IoResult r;
    r.bytes = bytes;
    r.operation = operation;
    return r;
  }
  std::optional<http::IoResult> countWrite(const char* operation) {
    ++s_.writes;
    if (s_.failWrite > 0 && s_.writes >= s_.failWrite) return failure(EPIPE, operation);
    return std::nullopt;
  }

  Script& s_;
  size_t pos_ = 0;
  bool blocked_ = false;
};

}  // namespace testing_http
