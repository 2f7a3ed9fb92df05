// One connection over a scripted transport: the same conversation split at
// every byte, written out in small pieces, or cut off by a failing read or
// write gives the same answers (or a clean end), never a hang or a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/server.h"
#include "tests/http/scripted_transport.h"
#include "tests/support/unlinked_file.h"

namespace {

using testing_http::Script;

// The closing "end" makes the tail of the 3003 bytes distinct: reference() looks for the whole
// string, so a file answer cut short by even one byte doesn't match.
const std::string kFileBody = std::string(3000, 'f') + "end";

// Echoes path and body; GET /file sends a file through sendFile.
class EchoHandler {
 public:
  EchoHandler() : fd_(testsupport::unlinkedFileWith(kFileBody)) { EXPECT_GE(fd_, 0); }
  ~EchoHandler() { ::close(fd_); }

  // The returned handler captures `this` and uses fd_, so the EchoHandler must outlive every
  // connection served with it; run() keeps it as a local until serveConnection has returned.
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");  // the same in every run
      if (r.path == "/file") {
        w.header().set("Content-Length", std::to_string(kFileBody.size()));
        w.sendFile(fd_, 0, int64_t(kFileBody.size()));
        return;
      }
      std::string body;
      // Small enough that one body takes several reads: the 11 bytes of "hello world" need at
      // least three.
      char buf[5];
      for (ssize_t n; (n = r.body->read(buf, sizeof buf)) != 0;) {
        if (n < 0) {
          // Bytes read so far are replaced, not kept, so the answer to a broken body holds "error:
          // ", the text the failed-read test looks for.
          body = "error: " + r.body->error();
          break;
        }
        body.append(buf, size_t(n));
      }
      // A failed write shows as a missing answer in the script's output.
      (void)w.write("[" + r.path + ":" + body + "]");
    };
  }

 private:
  int fd_ = -1;
};

// `cuts` are offsets into the input where a read has to stop; with none, the input is left whole.
Script scriptOf(std::string input, std::vector<size_t> cuts = {}) {
  Script s;
  s.input = std::move(input);
  s.cuts = std::move(cuts);
  return s;
}

// The transport works on the caller's own Script, so its counts of reads and writes can be looked
// up after the call. Each run needs a fresh Script, as the output gathers there.
std::string run(Script& script) {
  EchoHandler echo;
  http::ServerConfig config;
  config.maxHeaderBytes = 4096;
  http::serveConnection(std::make_unique<testing_http::ScriptedTransport>(script), "127.0.0.1:4000", config,
                        echo.handler());
  return script.output;
}

struct Conversation {
  const char* name;
  std::string input;
  std::vector<std::string> answers;  // texts each answer holds, in order
};

const std::vector<Conversation>& conversations() {
  static const std::vector<Conversation> all = {
      {"pipelined",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
       "GET /file HTTP/1.1\r\nHost: x\r\n\r\n",
       {"[/a:]", "[/b:hello]", kFileBody}},
      {"chunked",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n"
       "GET /after HTTP/1.1\r\nHost: x\r\n\r\n",
       {"[/c:hello world]", "[/after:]"}},
      {"continue then HTTP/1.0",
       "POST /d HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabcGET /e HTTP/1.0\r\n\r\n",
       {"HTTP/1.1 100 Continue\r\n\r\n", "[/d:abc]", "[/e:]"}},
      {"empty lines before the request", "\r\n\r\nGET /f HTTP/1.1\r\nHost: x\r\n\r\n", {"[/f:]"}},
      {"malformed header after a good request", "GET /g HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\nNo colon\r\n\r\n",
       {"[/g:]", "400 Bad Request"}},
  };
  return all;
}

// The answers of a whole-input run, and what they must hold.
std::string reference(const Conversation& c) {
  Script whole = scriptOf(c.input);
  std::string out = run(whole);
  size_t at = 0;
  for (const auto& text : c.answers) {
    // Each search starts at the previous match, which enforces the order. Once a text is missing,
    // `at` is npos and the later texts are reported missing too.
    at = out.find(text, at);
    EXPECT_NE(at, std::string::npos) << c.name << " lacks " << text << " in " << out;
  }
  return out;
}

TEST(ConnectionTransport, InputSplitAtEveryByteGivesTheSameAnswers) {
  for (const auto& c : conversations()) {
    std::string expected = reference(c);
    // Offsets 0 and size() are left out because they would divide nothing: an input of 30 bytes
    // gives cuts 1 to 29.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      Script split = scriptOf(c.input, {cut});
      EXPECT_EQ(run(split), expected) << c.name << ", split at " << cut;
    }
    Script bytes = scriptOf(c.input);
    for (size_t cut = 1; cut < c.input.size(); ++cut) bytes.cuts.push_back(cut);
    EXPECT_EQ(run(bytes), expected) << c.name << ", one byte per read";
  }
}

TEST(ConnectionTransport, OutputTakenInSmallPiecesIsComplete) {
  for (const auto& c : conversations()) {
    std::string expected = reference(c);
    for (size_t piece : std::initializer_list<size_t>{1, 7, 100}) {
      Script s = scriptOf(c.input);
      s.maxWrite = piece;
      EXPECT_EQ(run(s), expected) << c.name << ", " << piece << " bytes per write";
    }
  }
}

// Cuts an answer stream at each status line.
std::vector<std::string> answersOf(const std::string& out) {
  std::vector<std::string> answers;
  // An interim "100 Continue" has a status line of its own and so counts as an answer: the
  // "continue then HTTP/1.0" conversation gives three. Empty output gives an empty list.
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;) {
    size_t next = out.find("HTTP/1.1 ", at + 1);
    answers.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return answers;
}

TEST(ConnectionTransport, FailedWriteEndsTheConnectionWithWhatWasSent) {
  for (const auto& c : conversations()) {
    std::string expected = reference(c);
    Script whole = scriptOf(c.input);
    // Run only to learn how many writes the conversation takes, so that the loop can fail each of
    // them in turn, counting from 1.
    run(whole);
    for (int n = 1; n <= whole.writes; ++n) {
      Script s = scriptOf(c.input);
      s.failWrite = n;
      std::string out = run(s);
      // What got out must be a prefix of the full output; an empty output passes, while a longer
      // one fails the comparison. The strict size check below then demands that the failed write
      // really cost some bytes.
      EXPECT_EQ(expected.compare(0, out.size(), out), 0) << c.name << ", write " << n << " failed: " << out;
      EXPECT_LT(out.size(), expected.size()) << c.name << ", write " << n;
    }
  }
}

TEST(ConnectionTransport, FailedReadGivesTheAnswersSoFarThenAtMostAFailureAnswer) {
  for (const auto& c : conversations()) {
    std::vector<std::string> expected = answersOf(reference(c));
    Script whole = scriptOf(c.input);
    // With one byte per read, the failure can strike at each position in the input, within heads,
    // chunk sizes and bodies alike.
    for (size_t cut = 1; cut < c.input.size(); ++cut) whole.cuts.push_back(cut);
    run(whole);
    for (int n = 1; n <= whole.reads; ++n) {
      Script s = scriptOf(c.input);
      // The same cuts as in the counting run, or read `n` would fall at another place in the
      // input.
      s.cuts = whole.cuts;
      s.failRead = n;
      std::vector<std::string> got = answersOf(run(s));
      // Must stop the test when it fails, since expected[i] below is indexed by positions in
      // `got`.
      ASSERT_LE(got.size(), expected.size()) << c.name << ", read " << n;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == expected[i]) continue;
        // Only the last answer may differ, and only by reporting the failure.
        EXPECT_EQ(i + 1, got.size()) << c.name << ", read " << n;
        // A read that fails under the handler shows as its "error: " text; a head that can't be
        // completed may get a 400. If the body of /b breaks in "pipelined", `got` holds the intact
        // /a answer and then the error, so i is 1 and got.size() is 2.
        bool reportsFailure = got[i].find("error: ") != std::string::npos ||
                              got[i].rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0;
        EXPECT_TRUE(reportsFailure) << c.name << ", read " << n << ": " << got[i];
      }
    }
  }
}

}  // namespace
