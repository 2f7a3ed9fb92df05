// An in-memory ResponseWriter and Body for handler tests: records the status,
// the headers as they were when the status went out, and the body bytes
// (file bytes read through pread, as sendfile would send them).
#pragma once

#include <unistd.h>

#include <string>

#include "http/message.h"

namespace testing_http {

class FakeBody : public http::Body {
 public:
  ssize_t read(char*, size_t) override { return 0; }
  const std::string& error() const override { return error_; }
  int64_t declaredLength() const override { return 0; }

 private:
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
