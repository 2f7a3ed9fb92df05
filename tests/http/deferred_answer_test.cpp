// An answer made piece by piece (ResponseWriter::writeDeferred) goes out as
// the same bytes whether the connection is served on one thread or passed
// between loop and pool, and its pieces are made only once the client has
// taken what came before.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/connection.h"
#include "http/server.h"
#include "tests/http/scripted_transport.h"

namespace {

using Next = http::Connection::Next;
using testing_http::Script;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kAnswerTail = "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n";

struct Counted {
  int made = 0;
  size_t outputWhenMade[3] = {};
};

http::Handler piecesHandler(Counted& counted, Script& script) {
  return [&counted, &script](http::ResponseWriter& w, http::Request&) {
    w.header().set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
    w.writeHeader(200);
    (void)w.writeDeferred([&counted, &script](std::string& out) {
      static const char* pieces[] = {"one", "two", "three"};
      counted.outputWhenMade[counted.made] = script.output.size();
      out = pieces[counted.made++];
      return counted.made == 3 ? http::Produced::Last : http::Produced::More;
    });
  };
}

std::string answerOf(const std::string& output) { return output.substr(output.find("\r\n\r\n") + 4); }

TEST(DeferredAnswer, OnOneThreadThePiecesFollowInOrder) {
  Script script;
  script.input = kRequest;
  script.maxWrite = 5;
  Counted counted;
  http::ServerConfig config;
  http::serveConnection(std::make_unique<testing_http::ScriptedTransport>(script), "127.0.0.1:4000", config,
                        piecesHandler(counted, script));
  EXPECT_EQ(answerOf(script.output), kAnswerTail);
  EXPECT_EQ(counted.made, 3);
}

TEST(DeferredAnswer, BetweenLoopAndPoolEachPieceWaitsForTheClientToTakeTheLast) {
  Script script;
  script.input = kRequest + "G";
  script.cuts = {kRequest.size()};
  Counted counted;
  http::ServerConfig config;
  config.runsInline = [](const http::Request&) { return false; };
  http::Handler handler = piecesHandler(counted, script);
  http::Connection connection(std::make_unique<testing_http::ScriptedTransport>(script), "127.0.0.1:4000", config,
                              handler);
  // The loop hands the request to the pool, and the pool each piece's making.
  ASSERT_EQ(connection.readAvailable(), Next::Serve);
  ASSERT_EQ(connection.serve(), Next::WaitForOutput);
  EXPECT_EQ(counted.made, 0);
  script.writeRoom = script.output.size();  // the client stops reading
  EXPECT_EQ(connection.readAvailable(), Next::Serve);
  EXPECT_EQ(connection.serve(), Next::WaitForOutput);
  EXPECT_EQ(counted.made, 1);
  EXPECT_EQ(connection.readAvailable(false), Next::WaitForOutput);
  EXPECT_EQ(counted.made, 1);  // nothing more is made while "one" waits
  script.writeRoom = SIZE_MAX;
  for (int turns = 0; turns < 10 && connection.readAvailable(false) == Next::Serve; ++turns)
    ASSERT_EQ(connection.serve(), Next::WaitForOutput);
  EXPECT_EQ(answerOf(script.output), kAnswerTail);
  EXPECT_LT(counted.outputWhenMade[0], counted.outputWhenMade[1]);
  EXPECT_LT(counted.outputWhenMade[1], counted.outputWhenMade[2]);
}

}  // namespace
