#include "sys/log.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `body` with standard error sent into a pipe and returns what it wrote.
template <typename Body>
std::string captureStderr(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, size_t(n));
  });
  body();
  ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return captured;
}

TEST(LogLine, StampsEachMessageAndEndsItOnce) {
  std::string out = captureStderr([] {
    sys::logLine("plain");
    sys::logLine("already ended\n");
  });
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (plain|already ended)\n)");
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_match(first + "\n", line)) << first;
  EXPECT_TRUE(std::regex_match(second + "\n", line)) << second;
  EXPECT_EQ(out.substr(out.size() - 15), " already ended\n");
}

// Concurrent callers through a pipe, with short lines and lines longer than
// a pipe writes at once: every line arrives whole.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  const std::vector<std::string> messages = {
      "short a", "short b", std::string(PIPE_BUF * 3, 'L'), std::string(PIPE_BUF - 30, 's')};
  constexpr int kThreads = 8, kLinesEach = 200;
  std::string out = captureStderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) sys::logLine(messages[size_t(t + i) % messages.size()]);
      });
    for (auto& th : threads) th.join();
  });
  std::map<std::string, int> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 20u);
    seen[line.substr(20)]++;
  }
  int total = 0;
  for (const auto& [message, count] : seen) {
    bool known = false;
    for (const auto& m : messages) known = known || m == message;
    EXPECT_TRUE(known) << "a broken line of " << message.size() << " bytes";
    total += count;
  }
  EXPECT_EQ(total, kThreads * kLinesEach);
}

}  // namespace
