// Mounts of a test process's own: a mount namespace whose mounts nobody
// outside the process sees (a folder made read-only for one child), and a
// /tmp of its own for a test that makes things at a fixed place there
// (/tmp/<name>-<uid>, the same for every run of every clone on the machine),
// so that two runs of it never meet there. Header only, free of Qt and of
// GoogleTest.
//
//   // At namespace scope, so that it runs before main() starts a thread:
//   const bool kOwnTmp = testsupport::UsePrivateTmp().own;
//
// And a small disk: a tmpfs of a few kilobytes mounted over a folder in a
// mount namespace of the process's own, for the tests of writers on a full
// disk (root only):
//
//   const bool kOwnMounts = testsupport::UsePrivateMounts().own;  // at namespace scope
//   ...
//   testsupport::SmallDisk disk(folder, 64 * 1024);
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   disk.LeaveRoom(0);      // full from now on
//   disk.Resize(1 << 20);   // room comes back
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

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

// Whether this process has a mount namespace of its own, and if not, why.
struct PrivateMounts {
  bool own = false;
  std::string why;
};

// Moves this process into a mount namespace of its own whose mounts are
// private (root only), so that what a test mounts (a SmallDisk) reaches
// neither the machine nor another test, and goes with the process. As with
// UsePrivateTmp, the first call must come before any thread starts: at
// static initialisation. Later calls return the first call's outcome. A
// forked child shares its parent's namespace.
inline const PrivateMounts& UsePrivateMounts() {
  static const PrivateMounts* const outcome = [] {
    auto* mounts = new PrivateMounts;
    const int threads = mounts_internal::ThreadCount();
    if (::geteuid() != 0) {
      mounts->why = "a small disk is a tmpfs mounted over a folder, and mounting takes root";
    } else if (threads > 1) {
      mounts->why = std::to_string(threads) +
                    " threads run already (call UsePrivateMounts at static initialisation)";
    } else {
      mounts->why = EnterOwnMountNamespace();
    }
    mounts->own = mounts->why.empty();
    return mounts;
  }();
  return *outcome;
}

// A tmpfs of `bytes` (whole pages) mounted over an existing folder, with the
// folder's owner and mode, for as long as the object lives: what the folder
// held is hidden meanwhile and back afterwards. Needs the process's own
// mount namespace (UsePrivateMounts); where it cannot be had, ok() is false
// and why() says why, for the test to skip with. The room left is set by
// remounting the tmpfs with another size: LeaveRoom(0) makes the disk full
// with what it holds, Resize gives room back.
class SmallDisk {
 public:
  SmallDisk(std::string folder, std::size_t bytes) : m_folder(std::move(folder)) {
    const PrivateMounts& mounts = UsePrivateMounts();
    if (!mounts.own) {
      m_why = mounts.why;
      return;
    }
    struct stat st {};
    if (::stat(m_folder.c_str(), &st) != 0) {
      m_why = mounts_internal::Failed("stat " + m_folder);
      return;
    }
    char options[128];
    std::snprintf(options, sizeof options, "size=%zu,mode=%o,uid=%u,gid=%u", Pages(bytes),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    if (::mount("kelmora-small-disk", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) !=
        0) {
      m_why = mounts_internal::Failed("mount -t tmpfs -o " + std::string(options) + " " + m_folder);
      return;
    }
    m_mounted = true;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return m_mounted; }
  const std::string& why() const { return m_why; }
  const std::string& folder() const { return m_folder; }

  // The disk's size becomes `bytes` (whole pages, at least what it holds).
  bool Resize(std::size_t bytes) { return Remount(Pages(bytes)); }

  // The disk keeps what it holds and has room for `bytes` more (whole
  // pages) from now on; LeaveRoom(0) makes it full. An empty disk cannot be
  // made full by its size alone (a size of 0 is no limit), so it is given one
  // page and a page of filler, ".small-disk-filler".
  bool LeaveRoom(std::size_t bytes) {
    const std::size_t used = Used();
    if (used == static_cast<std::size_t>(-1)) return false;
    if (used + Pages(bytes) > 0) return Remount(used + Pages(bytes));
    if (!Remount(kPage)) return false;
    const std::string filler = m_folder + "/.small-disk-filler";
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    if (!file) return false;
    static const char page[kPage] = {};
    const bool written = std::fwrite(page, 1, kPage, file) == kPage;
    return std::fclose(file) == 0 && written;
  }

  // The bytes in use on the disk (whole pages); -1 where it cannot be read.
  std::size_t Used() const {
    struct statfs fs {};
    if (::statfs(m_folder.c_str(), &fs) != 0) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(fs.f_blocks - fs.f_bfree) *
           static_cast<std::size_t>(fs.f_bsize);
  }

 private:
  static constexpr std::size_t kPage = 4096;
  static std::size_t Pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }
  bool Remount(std::size_t bytes) {
    if (!m_mounted) return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount(nullptr, m_folder.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
  }

  std::string m_folder;
  std::string m_why;
  bool m_mounted = false;
};

}  // namespace testsupport
