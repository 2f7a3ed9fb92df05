#include "sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// A step of starting the child, from its errno: a failure carries the errno
// as its code and "start" as the operation the failure text names.
base::Status startStep(int err) {
  if (err != 0) return base::fail("start", err);
  return {};
}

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

// Child-side actions: /dev/null on 0, 1 and 2, every other descriptor
// closed. The server opens its own descriptors with O_CLOEXEC; the close is a
// guard against any that a library opened without it. The /dev/null opens
// happen in the child on the target descriptors themselves, so they must not
// carry O_CLOEXEC.
class ChildFiles {
 public:
  ChildFiles() { ::posix_spawn_file_actions_init(&actions_); }
  ~ChildFiles() { ::posix_spawn_file_actions_destroy(&actions_); }
  ChildFiles(const ChildFiles&) = delete;
  ChildFiles& operator=(const ChildFiles&) = delete;

  base::Status prepare() {
    int err = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return startStep(err);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The child starts with every signal at its default action and none blocked:
// the server ignores SIGPIPE, and an ignored signal would otherwise stay
// ignored across exec.
class ChildAttributes {
 public:
  ChildAttributes() { ::posix_spawnattr_init(&attr_); }
  ~ChildAttributes() { ::posix_spawnattr_destroy(&attr_); }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;

  base::Status prepare() {
    sigset_t defaults, mask;
    ::sigfillset(&defaults);
    ::sigdelset(&defaults, SIGKILL);
    ::sigdelset(&defaults, SIGSTOP);
    ::sigemptyset(&mask);
    int err = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (err == 0) err = ::posix_spawnattr_setsigmask(&attr_, &mask);
    if (err == 0)
      err = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return startStep(err);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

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

  ChildFiles files;
  ChildAttributes attributes;
  pid_t pid = -1;
  base::Status started = files.prepare();
  if (started) started = attributes.prepare();
  if (started)
    started = startStep(::posix_spawn(&pid, path->c_str(), files.get(), attributes.get(), argv.data(), environ));
  if (!started) return failed(fsErrorText(started.error(), *path, started.code()));
  return waitFor(pid);
}

}  // namespace sys
