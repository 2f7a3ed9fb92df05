// An answer made piece by piece (ResponseWriter::writeDeferred) goes out as
// the same bytes whether the connection is served on one thread or passed
// between loop and pool, and its pieces are made only once the client has
// taken what came before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/server.h"
#include "http/socket_stream.h"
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

TEST(DeferredAnswer, PiecesNotYetTakenShareOneBudget) {
  // Clients that take nothing, each with an answer of pieces an eighth of
  // the budget: the pieces made for them together stay within the budget,
  // and a connection waits for room until one of the others lets go of its piece.
  constexpr size_t kPiece = http::SocketStream::kProducedBudget / 8;
  http::ServerConfig config;
  config.runsInline = [](const http::Request&) { return false; };
  http::Handler handler = [](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(200);
    (void)w.writeDeferred([](std::string& out) {
      out.assign(kPiece, 'p');
      return http::Produced::More;
    });
  };
  struct Client {
    Script script;
    std::unique_ptr<http::Connection> connection;
  };
  std::vector<std::unique_ptr<Client>> clients;
  size_t waiting = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<Client>();
    c->script.input = kRequest + "G";
    c->script.cuts = {kRequest.size()};
    c->script.writeRoom = 4096;
    c->connection = std::make_unique<http::Connection>(std::make_unique<testing_http::ScriptedTransport>(c->script),
                                                       "127.0.0.1:4000", config, handler);
    ASSERT_EQ(c->connection->readAvailable(), Next::Serve);
    ASSERT_EQ(c->connection->serve(), Next::WaitForOutput);
    Next next = c->connection->readAvailable(false);
    if (next == Next::Serve) next = c->connection->serve();
    EXPECT_EQ(next, Next::WaitForOutput);
    waiting += c->connection->waitsForRoom();
    clients.push_back(std::move(c));
  }
  // A piece counts whole until it is freed, though its first bytes left:
  // eight pieces fill the budget, and the ninth and tenth wait.
  EXPECT_EQ(waiting, 2u);
  EXPECT_TRUE(clients.back()->connection->waitsForRoom());
  clients.front().reset();  // a client leaves: its piece's room is free
  EXPECT_EQ(clients.back()->connection->readAvailable(false), Next::Serve);
}

}  // namespace
