// A file written beside its final name and put in its place only when it is
// whole: a write that fails (a full disk) leaves the file that was there as
// it was, and never a part of the new one at the name, where a later
// skip-if-present would take it for the whole file.
//
//   dvcommon::FileBeside out;
//   if (out.create(AT_FDCWD, path) != 0 || out.write(data, n) != 0 || out.commit() != 0)
//     ...  // failed: path holds what it held before, and nothing was left beside it
//
// The new file is made in the same folder under a hidden name of its own
// (".<name>.part-XXXXXX", made with O_EXCL, so it never meets another file),
// which no listing of the folder's visible entries shows and no test of the
// final name finds. commit() closes it, checking the close, and renames it
// over the final name; every failure, and an object dropped before its
// commit, removes it again. A file that it replaces passes on its permission
// bits (and, where the process may, its owner and group), as a file
// rewritten in place would have kept them. Paths are bytes of the local code
// page (no Qt conversion that could change them), which is also why Qt's
// QSaveFile (whose temporary names are visible ones) is not used.
//
// Header only and free of Qt (POSIX). One thread at a time per object.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <string>

namespace dvcommon {

// path with the links at its last part followed to their end (at most 40),
// as an open of path would follow them; path itself when it is no link or
// does not exist. A relative link is taken from the folder of the link.
inline std::string followLinks(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return at;
    const std::string to(target, static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    at = (to[0] == '/' || slash == std::string::npos) ? to : at.substr(0, slash + 1) + to;
  }
  return at;
}

class FileBeside {
 public:
  // What create() lets stand at the final name, to be replaced by commit().
  // A folder is never replaced (EISDIR).
  enum Replaces {
    kRegularFile,   // a regular file; a link is ELOOP, anything else ENXIO
    kAnyButFolder,  // also a link itself (not what it leads to), a FIFO or a device
  };

  FileBeside() = default;
  ~FileBeside() { discard(); }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  // Makes the new file beside `name` in the folder `dir`, open for writing.
  // dir is a descriptor of the folder, which stays the caller's and must
  // stay open until commit() or discard(); or AT_FDCWD, name then being a
  // path (whose folder is opened here when it has one). What stands at the
  // name is judged first (see Replaces). 0, or an errno value with nothing
  // made.
  int create(int dir, const std::string& name, Replaces replaces = kRegularFile) {
    discard();
    const size_t slash = name.rfind('/');
    name_ = slash == std::string::npos ? name : name.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") return EISDIR;
    dir_ = dir;
    if (slash != std::string::npos) {
      const std::string folder = slash == 0 ? std::string("/") : name.substr(0, slash);
      dir_ = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_ < 0) {
        dir_ = AT_FDCWD;
        return errno;
      }
      ownsDir_ = true;
    }

    struct stat st;
    bool replacesFile = false;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      replacesFile = S_ISREG(st.st_mode);
      if (!replacesFile && replaces == kRegularFile)
        return fail(S_ISLNK(st.st_mode) ? ELOOP : ENXIO);
    } else if (errno != ENOENT) {
      return fail(errno);
    }
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = temporaryName(name_);
      fd_ =
          ::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      temp_.clear();
      return fail(errno);
    }
    if (replacesFile) {
      // The owner first: a change of owner clears set-user-id bits. Where the
      // process may not give the file away, it stays the process's own.
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
          ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
        // Not the process's to give away: the file stays its own.
      }
      if (::fchmod(fd_, st.st_mode & 07777) != 0) return fail(errno);
    }
    return 0;
  }

  // Writes all n bytes at the end of the new file. 0 or an errno value.
  int write(const char* data, size_t n) {
    if (fd_ < 0) return EBADF;
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  }

  // Closes the new file and renames it over the final name. 0; or an errno
  // value, the new file removed and the final name as it was.
  int commit() {
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) return fail(errno);
    temp_.clear();
    closeFolder();
    return 0;
  }

  // Closes and removes the new file; nothing when there is none.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    closeFolder();
  }

  bool isOpen() const { return fd_ >= 0; }
  // The new file, for what else a writer does with it (fchmod, fstat).
  int fd() const { return fd_; }
  // The new file's name in its folder while it is open; empty otherwise.
  const std::string& temporary() const { return temp_; }

 private:
  // discard(), then error.
  int fail(int error) {
    discard();
    return error;
  }
  void closeFolder() {
    if (ownsDir_) ::close(dir_);
    ownsDir_ = false;
    dir_ = AT_FDCWD;
  }

  // ".<name>.part-" and six random letters or digits; the name is cut so
  // that the whole stays within a file name's limit.
  static std::string temporaryName(const std::string& name) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kSuffix = 12;  // ".part-XXXXXX"
    unsigned char random[6];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // No randomness at hand: a counter and the clock; O_EXCL still keeps
      // two files apart.
      static std::atomic<unsigned long long> counter{0};
      unsigned long long mix = ++counter * 0x9E3779B97F4A7C15ull ^
                               static_cast<unsigned long long>(
                                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
                               static_cast<unsigned long long>(::getpid());
      for (unsigned char& r : random) {
        r = static_cast<unsigned char>(mix);
        mix >>= 8;
      }
    }
    std::string temp = "." + name.substr(0, NAME_MAX - 1 - kSuffix) + ".part-";
    for (unsigned char r : random) temp += kLetters[r % (sizeof kLetters - 1)];
    return temp;
  }

  std::string name_;  // the final name in its folder
  std::string temp_;  // the new file's name while it exists
  // The folder while a new file is open or made: the caller's, or opened
  // here (ownsDir_).
  int dir_ = AT_FDCWD;
  bool ownsDir_ = false;
  int fd_ = -1;
};

}  // namespace dvcommon
