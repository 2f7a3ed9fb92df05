// A handler whose request body stops arriving leaves its thread: serve()
// returns while the handler is in the middle of its read, the loop looks
// for input, and the handler goes on, on another thread, where it left off;
// the progress deadline ends its wait as a read past it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "http/connection.h"
#include "http/fiber.h"
#include "http/server.h"
#include "http/transport.h"

namespace {

using Next = http::Connection::Next;

constexpr int kDeadline = 1000;
constexpr size_t kBodyBytes = 100000;  // past what is read on the loop
constexpr size_t kFirstBytes = 1000;

// The value of `work` run on a thread of its own, as a pool thread runs it;
// the thread has ended when this returns.
template <class Work>
auto onAnotherThread(Work work) {
  decltype(work()) result{};
  std::thread([&] { result = work(); }).join();
  return result;
}

class ParkedHandlerTest : public ::testing::Test {
 protected:
  ParkedHandlerTest() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    config_.progressDeadlineMillis = kDeadline;
    config_.runsInline = [](const http::Request&) { return false; };
    connection_ = std::make_unique<http::Connection>(http::socketTransport(fds_[0]), "127.0.0.1:4000", config_, handler_);
    connection_->parkHandlersOnLoop();
  }
  ~ParkedHandlerTest() override { ::close(fds_[1]); }

  void send(const std::string& bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  std::string answer() {
    std::string out;
    char buf[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  http::ServerConfig config_;
  std::string body_;
  bool readFailed_ = false;
  http::Handler handler_ = [this](http::ResponseWriter& w, http::Request& r) {
    char buf[16384];
    ssize_t n;
    while ((n = r.body->read(buf, sizeof buf)) > 0) body_.append(buf, size_t(n));
    readFailed_ = n < 0;
    (void)w.write(std::to_string(body_.size()));
  };
  std::unique_ptr<http::Connection> connection_;
};

const std::string kHead = "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";

std::string bodyBytes() {
  std::string body;
  for (size_t i = 0; i < kBodyBytes; ++i) body += char('a' + i % 23);
  return body;
}

TEST_F(ParkedHandlerTest, AHandlerGoesOnWhereItLeftOffOnAnotherThread) {
  std::string body = bodyBytes();
  send(kHead + body.substr(0, kFirstBytes));
  ASSERT_EQ(connection_->readAvailable(), Next::Serve);
  // The handler has read what came and waits for the rest on no thread.
  ASSERT_EQ(onAnotherThread([&] { return connection_->serve(); }), Next::WaitForInput);
  EXPECT_EQ(body_.size(), kFirstBytes);
  EXPECT_EQ(connection_->readAvailable(), Next::WaitForInput);  // nothing new: it stays parked
  send(body.substr(kFirstBytes));
  ASSERT_EQ(connection_->readAvailable(), Next::Serve);
  // The thread it began on has ended by now: it goes on on this one.
  Next next = onAnotherThread([&] { return connection_->serve(); });
  EXPECT_NE(next, Next::Closed);
  EXPECT_FALSE(readFailed_);
  EXPECT_TRUE(body_ == body);
  std::string got = answer();
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(ParkedHandlerTest, TheDeadlineEndsAParkedWaitAsAFailedRead) {
  send(kHead + bodyBytes().substr(0, kFirstBytes));
  ASSERT_EQ(connection_->readAvailable(), Next::Serve);
  ASSERT_EQ(onAnotherThread([&] { return connection_->serve(); }), Next::WaitForInput);
  EXPECT_FALSE(connection_->overdue(0));
  EXPECT_FALSE(connection_->overdue(kDeadline - 1));
  ASSERT_TRUE(connection_->overdue(kDeadline));
  ASSERT_TRUE(connection_->endParkedWait());
  onAnotherThread([&] { return connection_->serve(); });
  EXPECT_TRUE(readFailed_);
  EXPECT_EQ(body_.size(), kFirstBytes);
}

TEST_F(ParkedHandlerTest, AClientThatLeavesEndsTheParkedRead) {
  send(kHead + bodyBytes().substr(0, kFirstBytes));
  ASSERT_EQ(connection_->readAvailable(), Next::Serve);
  ASSERT_EQ(onAnotherThread([&] { return connection_->serve(); }), Next::WaitForInput);
  ::shutdown(fds_[1], SHUT_WR);
  ASSERT_EQ(connection_->readAvailable(), Next::Serve);
  onAnotherThread([&] { return connection_->serve(); });
  EXPECT_TRUE(readFailed_);
}

TEST(Fiber, SuspendsAndResumesFromAnyThreadAndPassesOnItsFailure) {
  std::string steps;
  http::Fiber* self = nullptr;
  http::Fiber fiber(64 * 1024, [&] {
    for (char c : std::string("abc")) {
      steps += c;
      self->suspend();
    }
    throw std::runtime_error("done");
  });
  self = &fiber;
  EXPECT_FALSE(fiber.resume());
  EXPECT_FALSE(onAnotherThread([&] { return fiber.resume(); }));
  EXPECT_FALSE(onAnotherThread([&] { return fiber.resume(); }));
  EXPECT_EQ(steps, "abc");
  EXPECT_THROW(fiber.resume(), std::runtime_error);
}

}  // namespace
