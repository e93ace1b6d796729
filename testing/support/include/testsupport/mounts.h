// Mounts of a test process's own: a mount namespace whose mounts nobody
// outside the process sees (a folder made read-only for one child), and a
// /tmp of its own for a test that makes things at a fixed place there
// (/tmp/<name>-<uid>, the same for every run of every clone on the machine),
// so that two runs of it never meet there. Header only, free of Qt and of
// GoogleTest.
//
//   // At namespace scope, so that it runs before main() starts a thread:
//   const bool kOwnTmp = testsupport::UsePrivateTmp().own;
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

// Writes text to a file of /proc (a map of a user namespace, ns_last_pid)
// in one write, as the kernel wants it; false with errno set when it could
// not.
inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

namespace mounts_internal {

inline std::string Failed(const std::string& step) { return step + ": " + std::strerror(errno); }

// The threads of this process, as /proc/self/task lists them; 0 when /proc
// cannot be read.
inline int ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  int threads = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++threads;
  ::closedir(dir);
  return threads;
}

// Every mount of the namespace private: nothing mounted in it reaches the
// machine's namespace, and nothing mounted there later reaches it.
inline std::string MakeMountsPrivate() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed("mount --make-rprivate /");
  return std::string();
}

// Without root: a user namespace in which this user is itself (the same user
// and group ids, no other user mapped), with a mount namespace that it owns
// and whose mounts are private.
inline std::string EnterUserAndMountNamespace() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Failed("unshare a user namespace");
  // An unprivileged process closes setgroups before it may map its group.
  if (!WriteProcFile("/proc/self/setgroups", "deny")) return Failed("/proc/self/setgroups");
  if (!WriteProcFile("/proc/self/uid_map",
                     std::to_string(user) + " " + std::to_string(user) + " 1"))
    return Failed("/proc/self/uid_map");
  if (!WriteProcFile("/proc/self/gid_map",
                     std::to_string(group) + " " + std::to_string(group) + " 1"))
    return Failed("/proc/self/gid_map");
  return MakeMountsPrivate();
}

// A fresh, empty tmpfs on /tmp, open to everyone as /tmp is.
inline std::string MountTmp() {
  if (::mount("kelmora-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return Failed("mount -t tmpfs /tmp");
  return std::string();
}

// None of the capabilities that a new user namespace gives: the rights of
// an ordinary user, as before.
inline std::string DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return Failed("capset");
  return std::string();
}

// Without root, a /tmp of its own in a user namespace of its own.
inline std::string TmpInUserNamespace() {
  std::string why = EnterUserAndMountNamespace();
  if (why.empty()) why = MountTmp();
  if (why.empty()) why = DropCapabilities();
  return why;
}

}  // namespace mounts_internal

// What a forked child wrote back: ok is false where it could not be started
// or did not end with 0 (then text holds what it wrote, or why).
struct ChildAnswer {
  bool ok = false;
  std::string text;
};

// Runs work in a forked child of this process and returns the text it
// returns there, for steps that must not touch this process (a mount
// namespace, a user's rights given up). work runs in the child between fork
// and _exit; the child holds the calling thread alone.
template <typename Work>
ChildAnswer AnswerOfChild(Work&& work) {
  ChildAnswer answer;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    answer.text = mounts_internal::Failed("pipe");
    return answer;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = work();
    const bool sent =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  if (pid < 0) {
    answer.text = mounts_internal::Failed("fork");
    ::close(out[0]);
    return answer;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) answer.text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  answer.ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return answer;
}

namespace mounts_internal {

// Runs step in a child process first and returns what it returned there:
// a step that fails halfway (a user namespace that maps no user) cannot be
// undone, so this process takes it only where it went through in the child.
inline std::string InChild(std::string (*step)()) {
  const ChildAnswer answer = AnswerOfChild(step);
  if (!answer.ok)
    return "the trial in a child failed" + (answer.text.empty() ? "" : ": " + answer.text);
  return answer.text;
}

}  // namespace mounts_internal

// Moves this process into a mount namespace of its own whose mounts are
// private: what it mounts afterwards stays in it. Needs root's right
// (CAP_SYS_ADMIN); the namespace holds the calling thread and the threads
// it starts afterwards, not the threads that run already (in a child just
// forked there are none). Empty, else the step that failed and why.
inline std::string EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return mounts_internal::Failed("unshare a mount namespace");
  return mounts_internal::MakeMountsPrivate();
}

// Whether this process has a /tmp of its own, and if not, why.
struct PrivateTmp {
  bool own = false;
  std::string why;
};

// Gives this process a /tmp of its own: a fresh, empty tmpfs in a mount
// namespace of its own (as root; else in a user namespace in which this user
// is itself, where the system allows one), which the programs it starts
// share and nobody else sees; it goes with the process. Only a process that
// runs a single thread can be moved as a whole, so the first call must come
// before any thread starts: at static initialisation (see the example
// above), before the QApplication of a GUI test. Where none can be had, the
// process keeps the machine's /tmp and `why` says why. Later calls return the
// first call's outcome.
inline const PrivateTmp& UsePrivateTmp() {
  static const PrivateTmp* const outcome = [] {
    auto* tmp = new PrivateTmp;
    const int threads = mounts_internal::ThreadCount();
    if (threads > 1) {
      tmp->why = std::to_string(threads) + " threads run already";
    } else if (::geteuid() == 0) {
      tmp->why = EnterOwnMountNamespace();
      if (tmp->why.empty()) tmp->why = mounts_internal::MountTmp();
    } else {
      tmp->why = mounts_internal::InChild(mounts_internal::TmpInUserNamespace);
      if (tmp->why.empty()) tmp->why = mounts_internal::TmpInUserNamespace();
    }
    tmp->own = tmp->why.empty();
    return tmp;
  }();
  return *outcome;
}

}  // namespace testsupport
