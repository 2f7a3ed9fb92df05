// Serving one accepted TCP connection: read a request, run the handler,
// write its answer, and again while the connection stays persistent.
#pragma once

#include <memory>
#include <string>

#include "http/event_stream.h"
#include "http/head_budget.h"
#include "http/message.h"
#include "http/transport.h"

namespace http {

struct ServerConfig;
class SocketStream;
class HeadReader;
class HeadParser;
class Fiber;
struct Exchange;
// Gives a request, done with, back to its thread's stock (see connection.cpp).
struct ReleaseExchange {
  void operator()(Exchange* x) const noexcept;
};
using ExchangePtr = std::unique_ptr<Exchange, ReleaseExchange>;

// One connection's state between requests. An event loop reads request
// heads without waiting and answers the requests whose handlers never
// block (config.runsInline); a pool thread serves the others with the
// blocking handler interface. The connection is in one of those places at
// a time, so it needs no lock of its own.
class Connection {
 public:
  Connection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
             const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next {
    WaitForInput,   // nothing to do until input arrives
    WaitForOutput,  // answers are queued until the socket has room
    Serve,          // work for the pool: serve() next
    Closed,        // the connection is over: destroy it
    Stream,         // the answer became a stream: attachStream(), then readAvailable() again
  };

  // On the loop, never waiting: sends queued output, takes the input that
  // has arrived and answers what can be answered inline. `receive` false
  // looks only at input already buffered (after an answer: no read that
  // would find nothing).
  Next readAvailable(bool receive = true);
  // On a pool thread: the work readAvailable left (a request to run, or a
  // close to finish), waiting on the transport as needed: WaitForInput
  // when the connection stays open, else Closed.
  Next serve();
  // Reads and serves requests until the connection ends, all on the caller's thread.
  void serveToEnd();

  int pollFd() const;

  // The stream an answer became (http/event_stream.h), once the loop that
  // holds the connection has given it the way to wake that loop; from then
  // on readAvailable() sends what the stream has, and reads no requests.
  void attachStream(StreamSource::Waker waker, void* loopSlot);
  // On the loop, looked at about once a second (a monotonic time in
  // milliseconds): true when the connection is to be closed now, because
  // it has waited in the middle of a request or an answer without a byte
  // moving for the progress deadline, or its lingering close is over. A
  // connection idle between requests is never due.
  bool overdue(int64_t nowMillis);
  // Set by the event loop that holds the connection: from then on a
  // handler whose body may keep it waiting runs on a stack of its own, and
  // while its body doesn't arrive it leaves the pool thread (serve returns
  // WaitForInput) until the loop sees input and serves it again.
  void parkHandlersOnLoop() { parksHandlers_ = true; }
  // On the loop, for an overdue connection: true when its handler is
  // parked; serve() then ends its wait as a read past the deadline ends.
  bool endParkedWait();
  // Its answer's next piece waits for room among all connections' pieces:
  // the loop looks again (readAvailable) when it next looks for deadlines.
  bool waitsForRoom() const { return waitingForRoom_; }

 private:
  Next readHead(bool receive);
  // Tells the budget of unfinished heads what this connection holds now.
  void holdHeadMemory(size_t bytes);
  // Takes the head just read and answers it on the loop when it can; Yes
  // when it was taken (answered, or left for the pool in exchange_ or closing_).
  Answered answerInline();
  // Answers a head read on the caller's thread; false when the connection
  // closes. A request whose body may keep its handler waiting is left in
  // exchange_ instead, for a handler's stack of its own (startHandler).
  bool serveHead();
  bool serveRequest(HeadParser& parser);
  // On the pool, after a request: serves those that follow at once.
  Next serveFollowing(bool keep);
  // Whether reading the request's body may wait for the client.
  bool bodyMayWait(const Exchange& x) const;
  // Runs exchange_ on a handler's own stack, and goes on with it after
  // each wait for its body; WaitForInput while it waits.
  Next startHandler();
  Next resumeHandler();
  // On the handler's stack, when its body read finds nothing: leaves the
  // pool thread until input comes; false when the wait is over without it.
  bool parkUntilInput();
  // On the loop, for a parked handler: sends what is queued, and tells
  // whether the handler is to go on (input came, or the socket failed).
  bool parkedHandlerCanGoOn();
  // On the loop: sends what the stream has as far as the socket takes it.
  Next pumpStream(bool receive);
  // Reads and drops what the client sends meanwhile; false once it has gone.
  bool dropInput();
  // A small body is read on the loop before its handler runs: one that
  // stops arriving then waits here, holding no thread.
  Next readParkedBody();
  // On the loop: the answer's next piece waits for its producer, which
  // runs on the pool once it has claimed a turn (Serve), else waits for one.
  Next claimProducerTurn();
  // The socket failed or the client has closed its end entirely.
  bool peerHasGone() const;
  // On the pool: makes the next pieces of an answer made as it is sent,
  // then ends the turn.
  Next produceAnswer();
  Next producePieces();
  void endProducerTurn();
  // Ends the connection on the loop: sends what is queued, then half-closes
  // and drops what the client still sends, for a short while.
  Next closeOnLoop();

  std::unique_ptr<SocketStream> stream_;
  std::string peer_;
  const ServerConfig& config_;
  const Handler& handler_;
  std::unique_ptr<HeadReader> head_;  // only while a request head is being read
  ExchangePtr exchange_;  // a request the pool is to run, or the part of one a loop left it
  bool closing_ = false;  // the pool is to send what is queued and close
  std::shared_ptr<StreamSource> streamSource_;  // the answer is this stream
  bool streamAttached_ = false;
  HeadHolding headHolding_;
  bool inBudget_ = false;  // headHolding_ was counted and not yet released
  bool bodyParked_ = false;  // exchange_'s body is being read on the loop
  bool lingering_ = false;
  bool waitingForRoom_ = false;
  bool producing_ = false;  // holds a producer's turn (SocketStream::claimProducerTurn)
  bool parksHandlers_ = false;
  std::unique_ptr<Fiber> handlerFiber_;  // a handler on its own stack, not yet ended
  bool handlerParked_ = false;  // it waits for its body, on no thread
  bool stopWaiting_ = false;  // its wait is over without input (the progress deadline)
  bool handlerKeeps_ = false;  // its request left the connection open
  uint64_t movedAtLastLook_ = 0;  // what overdue() saw of the stream's progress
  int64_t lastProgressMillis_ = 0;
};

// Serves the connection until it closes, then closes fd. `peer` is the
// client's address as logged ("127.0.0.1:5000", "[::1]:5000").
void serveConnection(int fd, std::string peer, const ServerConfig& config, const Handler& handler);
void serveConnection(std::unique_ptr<Transport> transport, std::string peer, const ServerConfig& config,
                     const Handler& handler);

}  // namespace http
