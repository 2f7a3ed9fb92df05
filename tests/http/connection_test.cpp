// One connection served over a socket pair: framing of request bodies, the
// interim "100 Continue", requests refused before any handler, and a handler
// that fails.
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"

namespace {

// Runs serveConnection on one end of a socket pair; the test is the client.
// The handlers below cast away their write results: each test judges
// the reply its client reads.
class Peer {
 public:
  explicit Peer(http::Handler handler) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    // A server that never answers fails the test instead of hanging it.
    timeval wait{10, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([fd = fds[1], handler = std::move(handler), this] {
      http::serveConnection(fd, "127.0.0.1:4000", config_, handler);
    });
  }
  ~Peer() {
    ::shutdown(client_, SHUT_WR);
    thread_.join();
    ::close(client_);
  }
  void send(const std::string& data) { ASSERT_EQ(::write(client_, data.data(), data.size()), ssize_t(data.size())); }
  void finishSending() { ::shutdown(client_, SHUT_WR); }
  // Reads until `marker` has arrived (or the server closed).
  std::string readUntil(const std::string& marker) {
    while (received_.find(marker) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, size_t(n));
    }
    return received_;
  }
  std::string readAll() { return readUntil(std::string(1, '\0') + "never"); }

 private:
  http::ServerConfig config_;
  int client_ = -1;
  std::thread thread_;
  std::string received_;
};

std::string readBody(http::Request& r) {
  std::string body;
  char buf[7];  // small reads cross chunk boundaries
  for (;;) {
    ssize_t n = r.body->read(buf, sizeof buf);
    if (n < 0) return "error: " + r.body->error();
    if (n == 0) return body;
    body.append(buf, size_t(n));
  }
}

http::Handler echoBody() {
  return [](http::ResponseWriter& w, http::Request& r) { (void)w.write("[" + readBody(r) + "]"); };
}

TEST(Connection, BodiesAreFramedByLengthOrChunks) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "[hello world]"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
       "[hello world]"},
      {"chunked upper-case size, trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", "[0123456789]"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "[error: malformed chunked encoding]"},
      {"missing chunk end", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXX\r\n0\r\n\r\n",
       "[error: malformed chunked encoding]"},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "[]"},
  };
  for (const auto& c : cases) {
    Peer peer(echoBody());
    peer.send(c.request);
    peer.finishSending();
    std::string reply = peer.readAll();
    EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << c.name << ": " << reply;
  }
}

TEST(Connection, ContinueIsSentWhenTheHandlerFirstReads) {
  Peer peer(echoBody());
  peer.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(peer.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  peer.send("abc");
  EXPECT_NE(peer.readUntil("[abc]").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(Connection, NoContinueWhenTheBodyIsNotWanted) {
  Peer peer([](http::ResponseWriter& w, http::Request&) { (void)w.write("no thanks"); });
  peer.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string reply = peer.readAll();
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  // The unread body can't be skipped safely: the connection closes.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

TEST(Connection, ContinueIsIgnoredOnHttp10) {
  Peer peer(echoBody());
  peer.send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  std::string reply = peer.readAll();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n[abc]"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
}

// Each request must get the one malformed-request answer and a close; the
// handler never runs, and nothing sent after it is answered.
TEST(Connection, MalformedHeadsAreRefusedBeforeAnyHandler) {
  const std::string next = "DELETE /api/simulations/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      // A length past 2^63 - 1 would otherwise read as "chunked", and the
      // bytes after the header as a chunked body followed by another request.
      {"length 2^63", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n0\r\n\r\n" + next},
      {"length 2^64 - 1", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n0\r\n\r\n" + next},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n" + next},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next},
      {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n" + next},
      {"no version", "GET / \r\n\r\n"},
      {"no version, more to come", "GET / \r\n\r\n" + next},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls = 0;
    Peer peer([&calls](http::ResponseWriter& w, http::Request&) {
      ++calls;
      (void)w.write("handled");  // must never run: `calls` tells
    });
    peer.send(c.request);
    // No half-close: the answer must not wait for more input.
    std::string reply = peer.readUntil("400 Bad Request\r\n\r\n");
    reply = peer.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << c.name << ": " << reply;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

TEST(Connection, HeadsAtTheEdgeOfTheRulesAreServed) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"},
      {"Host without a value", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
      {"largest length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    Peer peer([](http::ResponseWriter& w, http::Request& r) {
      (void)w.write(std::to_string(r.body->declaredLength()));  // judged by the reply read below
    });
    peer.send(c.request);
    peer.finishSending();
    std::string reply = peer.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << reply;
  }
}

TEST(Connection, AnswerGoesOutBeforeAnUnreadBodyArrives) {
  Peer peer([](http::ResponseWriter& w, http::Request& r) { (void)w.write(r.method + " done"); });
  peer.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  std::string reply = peer.readUntil("POST done");
  ASSERT_NE(reply.find("POST done"), std::string::npos) << "no answer before the body: " << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  // The body is then dropped and the connection serves the next request.
  peer.send("helloGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(peer.readUntil("GET done").find("GET done"), std::string::npos);
}

// Past what is read and dropped, the rest of a body is never taken for the
// next request: the connection ends after the answer.
TEST(Connection, UnreadBodyPastWhatIsDroppedEndsTheConnection) {
  Peer peer([](http::ResponseWriter& w, http::Request& r) { (void)w.write(r.method + " done"); });
  std::string chunk(300 * 1024, 'x');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  peer.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + chunk +
            "\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = peer.readAll();
  EXPECT_NE(reply.find("POST done"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("GET done"), std::string::npos) << reply;
}

TEST(Connection, FailingHandlerClosesOnlyItsConnection) {
  for (bool outOfMemory : {false, true}) {
    Peer peer([outOfMemory](http::ResponseWriter&, http::Request&) {
      if (outOfMemory) throw std::bad_alloc();
      throw std::runtime_error("boom");
    });
    testing::internal::CaptureStderr();
    peer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = peer.readAll();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, "");
    std::string expected = outOfMemory ? "http: panic serving 127.0.0.1:4000: out of memory\n"
                                       : "http: panic serving 127.0.0.1:4000: boom\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  }
}

TEST(Connection, LargeAnswersAreStreamedChunked) {
  Peer peer([](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 100; ++i) (void)w.write(std::string(10000, char('a' + i % 26)));
  });
  peer.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  peer.finishSending();
  std::string reply = peer.readAll();
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 5), "0\r\n\r\n");
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
}

TEST(Connection, HeadAnswersCarryTheLengthWithoutTheBody) {
  Peer peer([](http::ResponseWriter& w, http::Request&) { (void)w.write("twelve bytes"); });
  peer.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  peer.finishSending();
  std::string reply = peer.readAll();
  EXPECT_NE(reply.find("Content-Length: 12\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

}  // namespace

// Bytes handed over by writeLasting are sent from where they are only when
// they are the whole body; mixed with other writes, or with no length
// announced, they are framed and ordered as if written by write().
TEST(Connection, LastingBodiesGoOutAsIfWritten) {
  using Step = std::pair<bool, const char*>;  // lasting?, bytes (literals: they outlive the answer)
  struct Case { const char* method; const char* length; std::vector<Step> steps; int status; const char* head; const char* body; } cases[] = {
      {"GET", "5", {{true, "hello"}}, 200, "Content-Length: 5\r\n", "hello"},
      {"GET", "10", {{true, "hello"}, {false, "world"}}, 200, "Content-Length: 10\r\n", "helloworld"},
      {"GET", "10", {{false, "hello"}, {true, "world"}}, 200, "Content-Length: 10\r\n", "helloworld"},
      {"GET", "5", {{true, "hello"}, {false, "extra"}}, 200, "Content-Length: 5\r\n", "hello"},
      {"GET", "3", {{true, "hello"}}, 200, "Content-Length: 3\r\n", "hel"},
      {"GET", "", {{true, "abc"}}, 200, "Content-Length: 3\r\n", "abc"},
      {"HEAD", "5", {{true, "hello"}}, 200, "Content-Length: 5\r\n", ""},
      {"GET", "5", {{true, "hello"}}, 304, "HTTP/1.1 304 Not Modified\r\n", ""},
  };
  for (const auto& c : cases) {
    Peer peer([&c](http::ResponseWriter& w, http::Request&) {
      if (*c.length) w.header().set("Content-Length", c.length);
      w.writeHeader(c.status);
      for (const auto& [lasting, bytes] : c.steps) (void)(lasting ? w.writeLasting(bytes) : w.write(bytes));
    });
    peer.send(std::string(c.method) + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = peer.readAll();
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    EXPECT_NE(reply.substr(0, end + 2).find(c.head), std::string::npos) << c.method << " " << c.length << "\n" << reply;
    EXPECT_EQ(reply.substr(end + 4), c.body) << c.method << " " << c.length;
  }
}
