// An in-memory ResponseWriter and Body for handler tests. The writer records
// the status, the headers as they were when the status went out, and the
// body bytes (file bytes read through pread, as sendfile would send them);
// the body hands out a text given whole.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "http/message.h"

namespace testing_http {

class FakeBody : public http::Body {
 public:
  explicit FakeBody(std::string text = "") : text_(std::move(text)) {}
  ssize_t read(char* buf, size_t n) override {
    size_t count = text_.copy(buf, n, at_);
    at_ += count;
    return ssize_t(count);
  }
  const std::string& error() const override { return error_; }
  int64_t declaredLength() const override { return int64_t(text_.size()); }

 private:
  std::string text_;
  size_t at_ = 0;
  std::string error_;
};

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return live_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = live_;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body += data;
    return true;
  }
  int64_t sendFile(int fd, int64_t offset, int64_t count) override {
    writeHeader(200);
    ++sendFileCalls;
    int64_t done = 0;
    char buf[65536];
    while (done < count) {
      size_t want = static_cast<size_t>(std::min<int64_t>(count - done, sizeof buf));
      ssize_t n = ::pread(fd, buf, want, offset + done);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
      done += n;
    }
    return done;
  }
  bool headersSent() const override { return status_ != 0; }
  void closeAfter() override { closed = true; }

  // The status sent (200 when only body bytes were written, 0 when nothing).
  int status() const { return status_; }
  // A header as sent with the status; "" when absent.
  std::string sentHeader(std::string_view name) const {
    auto v = sent_.get(name);
    return v ? std::string(*v) : std::string();
  }
  bool hasSentHeader(std::string_view name) const { return sent_.has(name); }

  std::string body;
  int sendFileCalls = 0;
  bool closed = false;

 private:
  http::Headers live_;
  http::Headers sent_;
  int status_ = 0;
};

// A request as the server core hands it over: method, decoded path, query.
inline http::Request makeRequest(std::string method, std::string path, std::string rawQuery = "") {
  static FakeBody body;
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path + (rawQuery.empty() ? "" : "?" + rawQuery);
  r.rawQuery = std::move(rawQuery);
  r.remoteAddr = "127.0.0.1:40000";
  r.body = &body;
  return r;
}

}  // namespace testing_http
