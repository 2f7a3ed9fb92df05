/*
 * Runs small programs through sys::runProgram and compares the text of the returned status: empty
 * for success, otherwise an exit status, a signal name, or the reason the program could not be
 * found or started. Each test first sets PATH through a scoped guard, because lookup reads it from
 * the environment of the test process itself. Most programs are shell scripts written into a
 * temporary directory; what a script can't tell by its exit status it leaves in a file there,
 * which the test reads after the run. Further tests look at what the child inherits, at its end
 * when its parent is killed, and at runs from several threads.
 */
#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

// Needed by scripts that call tools such as ls, mv or sleep; scripts using just exit and kill,
// which the shell has built in, run with PATH set to the test directory alone.
constexpr const char* systemPath = "/usr/bin:/bin";

// The run's failure text, "" when it succeeded.
std::string failureText(const base::Status& run) { return run ? "" : run.error(); }

// The first line names the shell by its absolute path, so the kernel can start the script whatever
// PATH holds. A mode without execute bits gives a file that lookup has to pass over.
void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", mode);
}

TEST(RunProgram, EndOfRunBecomesOutcomeText) {
  // A normal exit and a death by signal must give different texts: "exit 3" ends as "exit status
  // 3", while a script that sends TERM to its own shell ($$) ends as "signal: terminated". 255 is
  // the highest status an exit can report.
  struct Case {
    const char* body;
    bool ok;
    const char* failure;
  } cases[] = {
      {"exit 0", true, ""},
      {"exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"kill -HUP $$", false, "signal: hangup"},
  };
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    writeScript(dir / "prog", c.body);
    base::Status outcome = sys::runProgram("prog", {});
    EXPECT_EQ(outcome.ok(), c.ok);
    EXPECT_EQ(failureText(outcome), c.failure);
  }
}

// The server ignores SIGPIPE; the child must still die of one.
TEST(RunProgram, ChildStartsWithDefaultSignalActions) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  // Were SIGPIPE still ignored in the child, the kill would do nothing, the script would reach
  // "exit 0" and the failure text would be empty.
  writeScript(dir / "prog", "kill -PIPE $$\nexit 0");
  struct sigaction ignore {}, old {};
  // An ignored signal stays ignored across fork and exec, unlike one with a handler, which exec
  // resets. So the runner has to restore the default action itself.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // The old action is put back before the check, so a failing expectation leaves the rest of the
  // test process unaffected.
  base::Status outcome = sys::runProgram("prog", {});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(failureText(outcome), "signal: broken pipe");
}

TEST(RunProgram, ArgumentsReachTheProgramExactlyWithoutShell) {
  TempDir dir;
  ScopedEnv path("PATH", systemPath);
  // Python takes "-c" and the code for itself, so sys.argv[1] in the child is this path, and the
  // file holds the command line as the kernel saw it.
  std::string out = dir / "argv";
  // python3 writes its raw command line: argument zero as we passed it,
  // then every argument byte for byte.
  std::vector<std::string> args = {
      "-c", "import sys; open(sys.argv[1], 'wb').write(open('/proc/self/cmdline', 'rb').read())",
      out, "", "a b", "$HOME", "*", "'q'", "x;y|z"};
  base::Status outcome = sys::runProgram("python3", args);
  ASSERT_TRUE(outcome) << outcome.error();
  // The kernel lists each argument followed by a NUL byte, so the empty argument shows as a lone
  // NUL. Argument zero is the name as given, not the path found for it.
  std::string expected = "python3";
  expected += '\0';
  for (const std::string& arg : args) {
    expected += arg;
    expected += '\0';
  }
  EXPECT_EQ(readFile(out), expected);
}

TEST(RunProgram, NotFoundOnPath) {
  TempDir dir;
  ::mkdir((dir / "empty").c_str(), 0755);
  writeScript(dir / "prog", "exit 0");
  ScopedCwd cwd(dir.path());
  // The program sits in the working directory, which only an empty entry
  // names; an empty or missing PATH names no directory at all.
  const char* paths[] = {"empty", "", nullptr, "/nonexistent:empty"};
  // "empty" is a directory that exists but holds no prog, so finding the script under one of these
  // values would mean the working directory was searched unasked.
  for (const char* value : paths) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv path("PATH", value);
    base::Status outcome = sys::runProgram("prog", {});
    EXPECT_EQ(failureText(outcome), "exec: \"prog\": executable file not found in $PATH");
  }
}

TEST(RunProgram, EmptyPathEntryIsTheWorkingDirectory) {
  TempDir dir;
  ::mkdir((dir / "work").c_str(), 0755);
  ::mkdir((dir / "other").c_str(), 0755);
  writeScript(dir / "work/prog", "exit 7");
  ScopedCwd cwd(dir / "work");
  std::string other = dir / "other";
  // The empty entry stands first, in the middle and last. The directory "other" has no prog, so
  // status 7 can come just from work/prog.
  std::string values[] = {":" + other, other + "::/nonexistent", other + ":"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ScopedEnv path("PATH", value.c_str());
    EXPECT_EQ(failureText(sys::runProgram("prog", {})), "exit status 7");
  }
}

TEST(RunProgram, FirstExecutableFileOnPathWins) {
  TempDir dir;
  for (const char* sub : {"d1", "d2", "d3", "d4", "d4/prog"}) ::mkdir((dir / sub).c_str(), 0755);
  writeScript(dir / "d1/prog", "exit 1", 0644);  // no execute bit
  // Each script exits with its own number, which tells the file that ran: 3 for d3/prog, 4 for
  // d4/other reached through the link in d2.
  writeScript(dir / "d3/prog", "exit 3");
  writeScript(dir / "d4/other", "exit 4");
  ::symlink((dir / "d4/other").c_str(), (dir / "d2/prog").c_str());
  struct Case {
    std::string path;
    const char* failure;
  } cases[] = {
      {dir / "d1" + ":" + dir / "d3", "exit status 3"},  // non-executable file skipped
      {dir / "d4" + ":" + dir / "d3", "exit status 3"},  // directory of that name skipped
      {dir / "d1" + ":" + dir / "d2" + ":" + dir / "d3", "exit status 4"},  // link to a program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(failureText(sys::runProgram("prog", {})), c.failure);
  }
}

TEST(RunProgram, NameWithSlashIsUsedAsItStands) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  writeScript(dir / "sub/prog", "exit 9");
  ScopedCwd cwd(dir.path());
  // The test directory is not on PATH, so both runs below succeed by the slash in the name: one
  // relative to the working directory, one absolute.
  ScopedEnv path("PATH", systemPath);
  EXPECT_EQ(failureText(sys::runProgram("./sub/prog", {})), "exit status 9");
  EXPECT_EQ(failureText(sys::runProgram((dir / "sub/prog"), {})), "exit status 9");
}

TEST(RunProgram, StartFailureNamesPathAndReason) {
  TempDir dir;
  // The execute bit lets lookup accept the file; the failure comes later, from exec, which knows
  // no format that begins with these bytes.
  writeFile(dir / "prog", "\x7f" "garbage, not a program", 0755);
  ScopedEnv path("PATH", dir.path().c_str());
  // The message carries the full path that lookup found. It also shows that the file is not handed
  // to a shell instead, as execvp would do on this error.
  EXPECT_EQ(failureText(sys::runProgram("prog", {})),
            "start " + dir.path() + "/prog: exec format error");
}

TEST(RunProgram, NulByteInArgumentIsRefusedBeforeStarting) {
  TempDir dir;
  writeScript(dir / "prog", "touch " + dir / "ran");
  ScopedEnv path("PATH", systemPath);
  // The length 3 is given because a string built from the bare literal would end at the NUL and
  // hold just "a". Exec takes C strings, so the program would otherwise get a silently shortened
  // argument.
  base::Status outcome = sys::runProgram(dir / "prog", {std::string("a\0b", 3)});
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("invalid argument"), std::string::npos) << outcome.error();
  EXPECT_FALSE(exists(dir / "ran"));
}

// Parses `ls -l /proc/self/fd` into fd number -> target.
std::map<int, std::string> parseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    // Skips lines such as the "total 0" that ls prints first.
    if (arrow == std::string::npos) continue;
    // The number is the word right before the arrow: a line ending in "12:00 3 -> /dev/null" gives
    // 3 and "/dev/null".
    size_t space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return fds;
}

TEST(RunProgram, ChildGetsNullStreamsAndNoOtherDescriptor) {
  TempDir dir;
  // Deliberately without O_CLOEXEC: the runner must close it in the child
  // all the same.
  int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // dup2 leaves the copy without the close-on-exec flag too. At 100 it lies well above the other
  // numbers, so closing just the lowest few would not remove it.
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ScopedEnv path("PATH", systemPath);
  std::string std = dir / "std", fds = dir / "fds";
  writeScript(dir / "prog",
              // Checked inside the shell itself, before any redirection.
              "r=\nfor n in 0 1 2; do [ /proc/$$/fd/$n -ef /dev/null ] && r=\"$r$n \"; done\n"
              "echo \"$r\" > " + std + "\n" +
                  "ls -l /proc/self/fd > " + fds);
  base::Status outcome = sys::runProgram(dir / "prog", {});
  ::close(100);
  ::close(leaky);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(readFile(std), "0 1 2 \n");  // each of them is /dev/null
  // ls itself holds 0-2 (1 redirected to the listing) and the directory it reads.
  std::map<int, std::string> open = parseFdListing(readFile(fds));
  std::set<int> numbers;
  for (const auto& [fd, target] : open) numbers.insert(fd);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3})) << readFile(fds);
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_EQ(open[2], "/dev/null");
}

// Whether the process is gone: no entry in /proc, or one that has ended
// and waits for its new parent to collect it.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or ")", so the state
  // letter is sought after the last one: in "12 (sh) Z 1" it is two places on, "Z".
  size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

// A program still running when its server is killed must not go on
// writing beside the files the next start reads.
TEST(RunProgram, TheChildDiesWithTheServer) {
  TempDir dir;
  ScopedEnv path("PATH", systemPath);
  // The pid is written under another name and then moved into place, so once "pid" exists it has
  // its full content and std::stoi below can't meet an empty file.
  writeScript(dir / "prog", "echo $$ > " + dir / "pid.tmp" + "; mv " + dir / "pid.tmp " + dir / "pid" + "; sleep 60");
  // The forked process plays the server and blocks in runProgram, which makes the script a
  // grandchild of the test.
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    (void)sys::runProgram(dir / "prog", {});
    ::_exit(0);
  }
  // One deadline covers both waits. Its 20 seconds are well below the script's sleep of 60, so a
  // script that simply finishes can't pass for one that died with its server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exists(dir / "pid") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(dir / "pid"));
  pid_t child = std::stoi(readFile(dir / "pid"));
  EXPECT_FALSE(processEnded(child));
  // SIGKILL can't be caught, so the server gets no chance to stop the script on its way out.
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_EQ(::waitpid(server, nullptr, 0), server);
  // waitpid works on direct children alone, so the end of the grandchild has to be polled from
  // /proc.
  while (!processEnded(child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processEnded(child)) << "pid " << child;
  if (!processEnded(child)) ::kill(child, SIGKILL);
}

TEST(RunProgram, ConcurrentRunsEachGetTheirOwnOutcome) {
  // Set before the first thread starts and restored after the last has joined, so the environment
  // doesn't change while runs read it.
  ScopedEnv path("PATH", systemPath);
  constexpr int threads = 12, runsEach = 8;
  // Sized in advance, with each thread appending to its own element, so no lock is needed.
  std::vector<std::vector<std::string>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &seen] {
      for (int i = 0; i < runsEach; ++i)
        seen[static_cast<size_t>(t)].push_back(failureText(sys::runProgram("sh", {"-c", "exit " + std::to_string(t + 1)})));
    });
  }
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    // Thread t exits with t + 1, that is 1 to 12, so an outcome delivered to the wrong thread
    // shows as a wrong number.
    std::vector<std::string> expected(static_cast<size_t>(runsEach), "exit status " + std::to_string(t + 1));
    EXPECT_EQ(seen[static_cast<size_t>(t)], expected) << "thread " << t;
  }
}

}  // namespace
