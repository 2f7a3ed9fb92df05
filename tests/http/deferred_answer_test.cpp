// An answer made piece by piece (ResponseWriter::writeDeferred) goes out as
// the same bytes whether the connection is served on one thread or passed
// between loop and pool, and its pieces are made only once the client has
// taken what came before.
#include <gtest/gtest.h>

#include <cstdio>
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

TEST(DeferredAnswer, PiecesPastTheSharedBudgetAreSmallAndAClientThatReadsIsNeverKeptWaiting) {
  // Clients that take nothing, each with an answer whose pieces fill the
  // room they are given: the budget's room goes to the first ones in
  // pieces of full size, those after them get small pieces, and none waits
  // for room; a client that reads gets every piece of its answer meanwhile.
  constexpr size_t kFullPieces = http::SocketStream::kProducedBudget / http::Piece::kPieceRoom;
  constexpr int kLastPiece = 40;
  http::ServerConfig config;
  config.runsInline = [](const http::Request&) { return false; };
  std::vector<size_t> roomsGiven;
  http::Handler handler = [&roomsGiven](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(200);
    auto made = std::make_shared<int>(0);
    (void)w.writeDeferredPieces([&roomsGiven, made](http::Piece& out) {
      roomsGiven.push_back(out.room);
      out.bytes.assign(out.room, 'p');
      return ++*made == kLastPiece ? http::Produced::Last : http::Produced::More;
    });
  };
  struct Client {
    Script script;
    std::unique_ptr<http::Connection> connection;
  };
  auto connect = [&](size_t writeRoom) {
    auto c = std::make_unique<Client>();
    c->script.input = kRequest + "G";
    c->script.cuts = {kRequest.size()};
    c->script.writeRoom = writeRoom;
    c->connection = std::make_unique<http::Connection>(std::make_unique<testing_http::ScriptedTransport>(c->script),
                                                       "127.0.0.1:4000", config, handler);
    EXPECT_EQ(c->connection->readAvailable(), Next::Serve);
    EXPECT_EQ(c->connection->serve(), Next::WaitForOutput);
    return c;
  };
  std::vector<std::unique_ptr<Client>> stalled;
  for (size_t i = 0; i < kFullPieces + 4; ++i) {
    stalled.push_back(connect(4096));
    Client& c = *stalled.back();
    Next next = c.connection->readAvailable(false);
    if (next == Next::Serve) next = c.connection->serve();
    EXPECT_EQ(next, Next::WaitForOutput);
    EXPECT_FALSE(c.connection->waitsForRoom());
  }
  ASSERT_EQ(roomsGiven.size(), kFullPieces + 4);
  // (The last before the budget is used up gets what is left of it: the
  // chunks' framing counts too.)
  for (size_t i = 0; i + 1 < kFullPieces; ++i) EXPECT_EQ(roomsGiven[i], http::Piece::kPieceRoom) << i;
  for (size_t i = kFullPieces; i < roomsGiven.size(); ++i) EXPECT_EQ(roomsGiven[i], http::SocketStream::kSmallPiece) << i;

  roomsGiven.clear();
  std::unique_ptr<Client> reader = connect(SIZE_MAX);
  for (int turns = 0; turns < 2 * kLastPiece && reader->connection->readAvailable(false) == Next::Serve; ++turns)
    ASSERT_EQ(reader->connection->serve(), Next::WaitForOutput);
  ASSERT_EQ(roomsGiven.size(), size_t(kLastPiece));
  EXPECT_EQ(roomsGiven.back(), http::SocketStream::kSmallPiece);
  std::string body = answerOf(reader->script.output);
  EXPECT_EQ(body.substr(body.size() - 5), "0\r\n\r\n");
  char smallChunk[32];
  std::snprintf(smallChunk, sizeof smallChunk, "%zx\r\n", http::SocketStream::kSmallPiece);
  EXPECT_EQ(body.find(smallChunk), 0u);  // a small piece is one chunk of its room

  // Clients that leave give their room back: the next piece is of full size.
  stalled.clear();
  roomsGiven.clear();
  std::unique_ptr<Client> next = connect(SIZE_MAX);
  ASSERT_EQ(next->connection->readAvailable(false), Next::Serve);
  ASSERT_EQ(next->connection->serve(), Next::WaitForOutput);
  ASSERT_FALSE(roomsGiven.empty());
  EXPECT_EQ(roomsGiven.front(), http::Piece::kPieceRoom);
}

}  // namespace
