#include "sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sys/error_text.h"
#include "text/quoted.h"

extern char** environ;

namespace sys {
namespace {

base::Failure failed(std::string text) { return base::fail(std::move(text)); }

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Our own PATH walk rather than posix_spawnp's, so that the rule is exactly
// the one above: posix_spawnp would search a default path when PATH is unset
// and judges candidates by whether exec works rather than by their mode.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::nullopt;
  const char* pathVar = ::getenv("PATH");
  if (pathVar == nullptr || *pathVar == '\0') return std::nullopt;
  std::string_view rest(pathVar);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- The child, between fork and exec ---------------------------------------
// Only async-signal-safe calls from here to the exec: the server has other
// threads, whose locks the child's copy of memory may hold.

// The null device on `target`: opened on the lowest free number, moved
// there when that is another.
bool nullOn(int target, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == target) return true;
  bool moved = ::dup2(fd, target) == target;
  ::close(fd);
  return moved;
}

// Tells the parent why the child could not start, and ends it.
[[noreturn]] void childFailed(int errorPipe) {
  int err = errno;
  ssize_t written;
  do {
    written = ::write(errorPipe, &err, sizeof err);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// Makes the child what the program is run as, then runs it:
//  - it dies with the server: a server stopped while a conversion runs
//    (kill -9, the service manager ending it) must not leave ffmpeg writing
//    beside the files the next start reads. The signal comes when the
//    thread that forked ends; that thread waits for the child, so it ends
//    only with the process. A server gone before the signal was asked for
//    can't send it: the child then has another parent already, and ends;
//  - every signal at its default action and none blocked: the server
//    ignores SIGPIPE, and an ignored signal would stay ignored across exec;
//  - standard streams on the null device, every other descriptor closed at
//    the exec (the server opens its own with O_CLOEXEC; this guards against
//    any that a library opened without it).
[[noreturn]] void startChild(pid_t server, const char* path, char* const* argv, int errorPipe) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(errorPipe);
  if (::getppid() != server) ::_exit(127);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &defaults, nullptr);  // some are the C library's
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFailed(errorPipe);
  if (!nullOn(0, O_RDONLY) || !nullOn(1, O_WRONLY) || !nullOn(2, O_WRONLY)) childFailed(errorPipe);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFailed(errorPipe);
  ::execve(path, argv, environ);
  childFailed(errorPipe);
}

// The errno the child sent before it ended, 0 when it reached the program
// (the exec closed the pipe).
int startError(int errorPipe) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof err) ? err : 0;
}

std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr ? descr : "signal " + std::to_string(sig);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return "signal: " + text;
}

base::Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed("wait: " + errnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failed("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return failed(text);
  }
  return failed("wait: unexpected status " + std::to_string(status));
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

base::Status runProgram(const std::string& name, const std::vector<std::string>& args) {
  bool nulInArgs = holdsNul(name);
  for (const std::string& arg : args) nulInArgs = nulInArgs || holdsNul(arg);
  if (nulInArgs) return failed("start " + text::quotedText(name) + ": " + errnoText(EINVAL));

  std::optional<std::string> path = findProgram(name);
  if (!path) return failed("exec: " + text::quotedText(name) + ": executable file not found in $PATH");

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return failed(fsErrorText("start", *path, errno));
  pid_t server = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) startChild(server, path->c_str(), argv.data(), errorPipe[1]);
  int forkError = errno;
  ::close(errorPipe[1]);
  int err = pid < 0 ? forkError : startError(errorPipe[0]);
  ::close(errorPipe[0]);
  if (err != 0) {
    if (pid > 0) (void)waitFor(pid);
    return failed(fsErrorText("start", *path, err));
  }
  return waitFor(pid);
}

}  // namespace sys
