// One event loop with its pool over real sockets: inline answers go on
// beside a handler that never returns and beside a client that never reads,
// and the stalled answer completes once that client reads.
#include "http/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.h"
#include "http/transport.h"
#include "tests/support/unlinked_file.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBig(8 << 20, 'b');  // far more than a socket buffer holds

// A handler whose "/hang" waits until released; "/big" sends a large file,
// "/small" a short text; "/list" asks for the pool first, as a listing does.
class Handlers {
 public:
  Handlers() : bigFd_(testsupport::unlinkedFileWith(kBig)) {
    EXPECT_GE(bigFd_, 0);
    config.runsInline = [](const http::Request& r) { return r.path != "/hang"; };
  }
  ~Handlers() {
    release();
    ::close(bigFd_);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }

  // Write results are not examined: each test judges the answer its client reads.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/hang") {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return released_; });
        (void)w.write("released");
      } else if (r.path == "/big") {
        w.header().set("Content-Length", std::to_string(kBig.size()));
        w.sendFile(bigFd_, 0, int64_t(kBig.size()));
      } else if (r.path == "/list") {
        w.continueOnPool(r, [](http::ResponseWriter& pool, http::Request&) { (void)pool.write("listed"); });
      } else if (r.path == "/steps") {
        answerInSteps(w, r);
      } else {
        (void)w.write("small");
      }
    };
  }

  // "/steps": a first part that notes where it runs and sets a field, then
  // hands the rest to the pool; the rest tells where it runs.
  void answerInSteps(http::ResponseWriter& w, http::Request& r) {
    ++firstParts;
    std::thread::id firstThread = std::this_thread::get_id();
    w.header().set("X-First-Part", w.onLoop() ? "on loop" : "off loop");
    w.continueOnPool(r, [this, firstThread](http::ResponseWriter& pool, http::Request&) {
      ++rests;
      bool sameThread = std::this_thread::get_id() == firstThread;
      (void)pool.write(std::string("rest ") + (pool.onLoop() ? "on loop" : "off loop") +
                       (sameThread ? ", same thread" : ", other thread"));
    });
  }

  http::ServerConfig config;
  std::atomic<int> firstParts{0};
  std::atomic<int> rests{0};

 private:
  int bigFd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

// The loop and its pool live as long as the process, as in the server; each
// test ends with all its connections closed.
struct World {
  World() { started = loop.start().ok(); }
  Handlers handlers;
  http::Handler handler = handlers.handler();
  http::WorkerPool pool{1 << 20};
  http::EventLoop loop{pool};
  bool started = false;
};

class LoopTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.started); }
  void TearDown() override {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (loop_.connectionCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(loop_.connectionCount(), 0u);
  }

  // A new connection on the loop; returns the client's end.
  int connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    loop_.adopt(std::make_unique<http::Connection>(http::socketTransport(fds[1]), "127.0.0.1:4000",
                                                   handlers_.config, handler_),
                true);
    return fds[0];
  }

  static void send(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  }

  // Reads until `marker` has arrived, for at most `limit`; the text read.
  static std::string readUntil(int fd, const std::string& marker, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = Clock::now() + limit;
    while (got.find(marker) == std::string::npos) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

  // Whether a fresh connection gets its inline answer within `limit`.
  bool quickAnswer(std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
    int fd = connect();
    send(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    bool ok = readUntil(fd, "small", limit).find("\r\n\r\nsmall") != std::string::npos;
    ::close(fd);
    return ok;
  }

  static inline World& world_ = *new World;
  Handlers& handlers_ = world_.handlers;
  http::Handler& handler_ = world_.handler;
  http::EventLoop& loop_ = world_.loop;
};

TEST_F(LoopTest, HungHandlerDelaysNoOtherConnection) {
  int hung = connect();
  send(hung, "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  int second = connect();
  send(second, "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");  // a blocking request never waits for another's thread
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(quickAnswer()) << i;
  handlers_.release();
  for (int fd : {hung, second}) {
    EXPECT_NE(readUntil(fd, "released", std::chrono::seconds(5)).find("released"), std::string::npos);
    // Back on its loop, the connection is served again.
    send(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(readUntil(fd, "small", std::chrono::seconds(5)).find("small"), std::string::npos);
    ::close(fd);
  }
}

TEST_F(LoopTest, ClientThatDoesNotReadDelaysNobodyAndGetsItAllLater) {
  int slow = connect();
  // A large answer, then a pipelined request that must wait for it.
  send(slow, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(quickAnswer()) << i;
  std::string got = readUntil(slow, "\r\n\r\nsmall", std::chrono::seconds(10));
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig.size());
  ASSERT_EQ(got.compare(0, head.size(), head), 0) << got.substr(0, 200);
  size_t body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.compare(body, kBig.size(), kBig), 0);
  EXPECT_NE(got.find("HTTP/1.1 200 OK", body + kBig.size()), std::string::npos);
  ::close(slow);
}

TEST_F(LoopTest, WorkMovedToThePoolAnswersOnceInOrder) {
  int fd = connect();
  send(fd, "GET /list HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = readUntil(fd, "(read to the close)", std::chrono::seconds(5));
  size_t first = got.find("listed"), small = got.find("small"), second = got.rfind("listed");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_LT(first, small);
  EXPECT_LT(small, second);
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u);
  ::close(fd);
}

// A handler's first part runs once; the rest it hands over runs once, with
// the header fields set before it: on a pool thread when the first part ran
// on the loop, else at once on the same thread.
TEST_F(LoopTest, RestLeftForThePoolRunsOnceAndTheFirstPartNeverAgain) {
  struct Case {
    bool viaLoop;
    const char* firstPart;
    const char* rest;
  } cases[] = {
      {true, "on loop", "rest off loop, other thread"},
      {false, "off loop", "rest off loop, same thread"},
  };
  for (const Case& c : cases) {
    int before = handlers_.firstParts, restsBefore = handlers_.rests;
    std::thread served;
    int fd = -1;
    if (c.viaLoop) {
      fd = connect();
    } else {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      fd = fds[0];
      served = std::thread([&, server = fds[1]] { http::serveConnection(server, "127.0.0.1:4000", handlers_.config, handler_); });
    }
    send(fd, "GET /steps HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = readUntil(fd, "(read to the close)", std::chrono::seconds(5));
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
    EXPECT_NE(got.find(std::string("\r\nX-First-Part: ") + c.firstPart + "\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find(std::string("\r\n\r\n") + c.rest), std::string::npos) << got;
    EXPECT_EQ(handlers_.firstParts - before, 1) << c.firstPart;
    EXPECT_EQ(handlers_.rests - restsBefore, 1) << c.firstPart;
    ::close(fd);
    if (served.joinable()) served.join();
  }
}

}  // namespace
