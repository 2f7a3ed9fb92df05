// A connection is due to close once it has waited in the middle of a
// request or an answer for the progress deadline without a byte moving;
// one idle between requests never is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/connection.h"
#include "http/server.h"
#include "tests/http/scripted_transport.h"

namespace {

using Next = http::Connection::Next;
using testing_http::Script;

constexpr int kDeadline = 1000;

// Running inline keeps each test on one thread: the handler answers within readAvailable(), so the
// state that call returns already reflects the answer. Time is passed to overdue() as a number,
// which lets the tests step past the deadline without sleeping.
class ProgressDeadlineTest : public ::testing::Test {
 protected:
  ProgressDeadlineTest() {
    config_.progressDeadlineMillis = kDeadline;
    config_.runsInline = [](const http::Request&) { return true; };
  }

  // A connection reading `script`'s input, stopping short at the cuts.
  std::unique_ptr<http::Connection> connect(Script& script) {
    return std::make_unique<http::Connection>(std::make_unique<testing_http::ScriptedTransport>(script),
                                              "127.0.0.1:4000", config_, handler_);
  }

  http::ServerConfig config_;
  // At 100000 bytes the body cannot fit a write room of 4096, so that script leaves the answer
  // stuck halfway.
  http::Handler handler_ = [](http::ResponseWriter& w, http::Request&) { (void)w.write(std::string(100000, 'a')); };
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ProgressDeadlineTest, AHeadThatStopsArrivingIsDueAtTheDeadline) {
  Script script;
  script.input = kRequest;
  // Eight bytes reach "GET / HT", so the wait falls inside the request line.
  script.cuts = {8};
  auto connection = connect(script);
  ASSERT_EQ(connection->readAvailable(), Next::WaitForInput);
  // This call starts the count at 0: 999 is then still in time and 1000 is due.
  EXPECT_FALSE(connection->overdue(0));
  EXPECT_FALSE(connection->overdue(kDeadline - 1));
  EXPECT_TRUE(connection->overdue(kDeadline));
}

TEST_F(ProgressDeadlineTest, EveryByteThatArrivesStartsTheDeadlineAgain) {
  Script script;
  script.input = kRequest + "GET / HT";
  // The request is 27 bytes long, so both cuts fall inside its head and neither wait is an idle
  // one.
  script.cuts = {8, 20};
  auto connection = connect(script);
  ASSERT_EQ(connection->readAvailable(), Next::WaitForInput);
  EXPECT_FALSE(connection->overdue(0));
  ASSERT_EQ(connection->readAvailable(), Next::WaitForInput);  // 12 bytes more
  // The count starts again at the first call after new bytes, here 900, which moves the limit from
  // 1000 to 1900.
  EXPECT_FALSE(connection->overdue(900));
  EXPECT_FALSE(connection->overdue(900 + kDeadline - 1));
  EXPECT_TRUE(connection->overdue(900 + kDeadline));
}

TEST_F(ProgressDeadlineTest, AnAnswerNotTakenIsDueAtTheDeadline) {
  Script script;
  script.input = kRequest + "GET /";
  script.cuts = {kRequest.size()};
  script.writeRoom = 4096;
  auto connection = connect(script);
  ASSERT_EQ(connection->readAvailable(), Next::WaitForOutput);
  EXPECT_FALSE(connection->overdue(0));
  EXPECT_TRUE(connection->overdue(kDeadline));
}

TEST_F(ProgressDeadlineTest, AConnectionIdleBetweenRequestsIsNeverDue) {
  Script script;
  script.input = kRequest + kRequest + "G";
  // The cut at 54 bytes lets two whole requests in and holds back the "G", which would begin a
  // third.
  script.cuts = {kRequest.size() * 2};
  auto connection = connect(script);
  ASSERT_EQ(connection->readAvailable(), Next::WaitForInput);
  // Both bodies must be out, or the wait would not be an idle one.
  EXPECT_GT(script.output.size(), 2u * 100000);
  EXPECT_FALSE(connection->overdue(0));
  EXPECT_FALSE(connection->overdue(100 * kDeadline));
}

}  // namespace
