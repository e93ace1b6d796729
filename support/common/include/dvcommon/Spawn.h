// The one way this system starts a program: an argument vector handed to
// posix_spawn, never a shell line, so blanks and shell characters in paths
// and arguments stay what they are. Header only and free of Qt.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace dvcommon {

struct SpawnOptions {
  // argv[0] is the program: a path, or with searchPath a bare name looked up
  // in PATH. Must not be empty.
  std::vector<std::string> argv;
  // Working folder of the child; empty keeps the caller's.
  std::string workingDir;
  // Environment of the child as "NAME=value" entries; unset keeps the
  // caller's.
  std::optional<std::vector<std::string>> environment;
  bool searchPath = false;
  // Descriptors the child gets as its standard output and error (-1 keeps
  // the caller's); /dev/null when the matching flag is set.
  int stdoutFd = -1;
  int stderrFd = -1;
  // Descriptor the child gets as its standard input; when -1, /dev/null with
  // stdinFromDevNull, else the caller's.
  int stdinFd = -1;
  bool stdinFromDevNull = true;
  // Further descriptors the child gets, as (the caller's descriptor, its
  // number in the child); the child's copy stays open across the exec also
  // when the caller's is close-on-exec (as every descriptor should be, so
  // that no other child inherits it). The same number on both sides is
  // allowed, and so is any number above 2 in the child. Apart from these and
  // its standard input, output and error the child inherits no descriptor,
  // whether the caller's is close-on-exec or not.
  std::vector<std::pair<int, int>> passFds;
  // The child leads a process group of its own, so a test can end it with
  // everything it started.
  bool newProcessGroup = false;
};

namespace spawn_internal {

// Close-on-exec copies of the caller's descriptors that a child gets, each
// above every number the child gets them at, so that no copy is overwritten
// before it is moved to its place; closed when this goes.
class PassedCopies {
 public:
  PassedCopies() = default;
  PassedCopies(const PassedCopies&) = delete;
  PassedCopies& operator=(const PassedCopies&) = delete;
  ~PassedCopies() {
    for (const auto& copy : copies_) ::close(copy.first);
  }

  // Copies every descriptor of passFds above the highest child number;
  // false with errno set when one cannot be copied.
  bool make(const std::vector<std::pair<int, int>>& passFds) {
    for (const auto& fds : passFds) highest_ = std::max(highest_, fds.second);
    for (const auto& fds : passFds) {
      const int copy = ::fcntl(fds.first, F_DUPFD_CLOEXEC, highest_ + 1);
      if (copy < 0) return false;
      copies_.emplace_back(copy, fds.second);
    }
    return true;
  }

  // (copy, number in the child) for each passed descriptor.
  const std::vector<std::pair<int, int>>& copies() const { return copies_; }
  // The highest number the child gets a descriptor at, at least 2.
  int highest() const { return highest_; }

 private:
  std::vector<std::pair<int, int>> copies_;
  int highest_ = STDERR_FILENO;
};

}  // namespace spawn_internal

// Starts the program. Returns the child's process id, or -1 with *error set
// to the errno value (for example ENOENT for a missing program or working
// folder, EBADF for a descriptor of passFds that is not open). The caller
// reaps the child (waitExit or reapInBackground below, or its own waiter).
inline pid_t spawnProcess(const SpawnOptions& options, int* error = nullptr) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  if (options.argv.empty() || options.argv[0].empty()) {
    err = EINVAL;
    return -1;
  }
  for (const auto& fds : options.passFds) {
    if (fds.first < 0 || fds.second < 0) {
      err = EBADF;
      return -1;
    }
  }
  spawn_internal::PassedCopies passed;
  if (!passed.make(options.passFds)) {
    err = errno;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
  else if (options.stdinFromDevNull)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, STDOUT_FILENO);
  if (options.stderrFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stderrFd, STDERR_FILENO);
  // The passed descriptors move to their numbers from copies above them all
  // (dup2 leaves the new descriptor open across the exec); every other
  // number above 2 is closed, whatever its flags: the numbers up to the
  // highest one passed each, and all above it at once (which closes the
  // copies too).
  for (const auto& copy : passed.copies())
    posix_spawn_file_actions_adddup2(&actions, copy.first, copy.second);
  for (int fd = STDERR_FILENO + 1; fd <= passed.highest(); ++fd) {
    const bool isPassed =
        std::any_of(options.passFds.begin(), options.passFds.end(),
                    [fd](const std::pair<int, int>& p) { return p.second == fd; });
    if (!isPassed) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, passed.highest() + 1);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The child starts with no signal blocked and default dispositions, whatever
  // threads of the caller block or handle.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  char** env = options.environment ? envp.data() : environ;
  const int rc = options.searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                    : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err = rc;
    return -1;
  }
  return pid;
}

// How a reaped child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); code holds its status
  int code = -1;
  int signal = 0;  // the signal that ended it, when not exited
};

inline ExitStatus decodeWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Waits up to timeout for the child pid to end and reaps it. Empty when it
// still runs after the time limit (it is not reaped then) or is not a child
// of this process. A negative timeout waits for good.
inline std::optional<ExitStatus> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return std::nullopt;
  int status = 0;
  if (timeout.count() < 0) {
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return std::nullopt;
    return decodeWaitStatus(status);
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeWaitStatus(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

// Reaps the child pid whenever it ends, on a detached thread of its own, for
// a child that nobody waits for: it does not stay a zombie, and the caller's
// handling of SIGCHLD is left as it is. The thread waits as long as the child
// runs. Nothing for a pid of 0 or less.
inline void reapInBackground(pid_t pid) {
  if (pid <= 0) return;
  std::thread([pid] { waitExit(pid, std::chrono::milliseconds(-1)); }).detach();
}

// Ends the child: SIGTERM, then SIGKILL once grace has passed, and reaps it.
inline ExitStatus endProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  if (pid <= 0) return {};
  ::kill(pid, SIGTERM);
  if (auto s = waitExit(pid, grace)) return *s;
  ::kill(pid, SIGKILL);
  if (auto s = waitExit(pid, std::chrono::milliseconds(-1))) return *s;
  return {};
}

}  // namespace dvcommon
