// Paths below a folder that a peer names (a server's listing, a share's file
// list), written so that nothing can land outside the folder: the text test
// (no absolute path, no ".."), and a walk that opens each component below the
// folder with O_NOFOLLOW | O_DIRECTORY (making it when missing), so that a
// link already inside the folder, to a folder or to a file, is refused
// instead of followed. Files are opened with O_NOFOLLOW, and only regular
// files are opened (openRegularFileAt). The folder itself may be a link: its
// owner chose it.
// Header only and free of Qt (POSIX).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace dvcommon {

// True when rel, a relative path that a peer named, stays inside the folder
// it is joined to by its text: not absolute, no ".." element (elements split
// at "/"), no NUL byte.
inline bool isContainedRelativePath(const std::string& rel) {
  if (rel.find('\0') != std::string::npos) return false;
  if (!rel.empty() && rel[0] == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end - start == 2 && rel.compare(start, 2, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens name in the folder dir (AT_FDCWD: name is a path of its own) with
// flags and mode as open(2) takes them, for a file that another program may
// have put at the name: only a regular file is opened. The open does not
// wait (a FIFO would hold it until its other end is opened) and does not
// truncate (an O_TRUNC open of a device acts on the device): what was opened
// must be a regular file, which is then truncated when flags ask for it and
// used with waits as usual. O_NOCTTY and O_CLOEXEC are added. 0 with the file
// in *out, or an errno value: EISDIR for a folder, ENXIO for any other kind
// (what the kernel itself answers for a FIFO without a reader).
inline int openRegularFileAt(int dir, const std::string& name, int flags, mode_t mode,
                             UniqueFd* out) {
  UniqueFd fd(
      ::openat(dir, name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return errno;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

// openRegularFileAt for a path (a relative one from the working folder);
// links are followed unless flags hold O_NOFOLLOW.
inline int openRegularFile(const std::string& path, int flags, mode_t mode, UniqueFd* out) {
  return openRegularFileAt(AT_FDCWD, path, flags, mode, out);
}

// True for the results of LinkSafeFolder that mean "the path would leave the
// folder": ELOOP, a component or the file itself is a symbolic link; EXDEV,
// the path is absolute or has a ".." element.
inline bool leavesFolder(int error) { return error == ELOOP || error == EXDEV; }

// A folder opened once, below which paths are resolved component by
// component. The calls return 0 or an errno value (see leavesFolder). Const
// calls may run on several threads at once; a DirCache belongs to one thread.
class LinkSafeFolder {
 public:
  // The folder of the last file or folder reached, so that files of one
  // folder in a row cost one open each.
  struct DirCache {
    std::string rel;  // "" with fd invalid: nothing cached
    UniqueFd fd;
  };

  // Opens root, following links. 0 or errno.
  int open(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    root_ = std::move(fd);
    return 0;
  }
  bool isOpen() const { return root_.valid(); }

  // Opens (with create, makes first) every folder of rel below the folder; a
  // component that is a link is refused. *out receives the last folder when
  // given.
  int openDirectory(const std::string& rel, bool create, DirCache* cache = nullptr,
                    UniqueFd* out = nullptr) const {
    if (!isContainedRelativePath(rel)) return EXDEV;
    int base = root_.get();
    size_t start = 0;
    // Start from the cached folder when rel lies in it.
    if (cache && cache->fd.valid() && !cache->rel.empty() &&
        rel.compare(0, cache->rel.size(), cache->rel) == 0 &&
        (rel.size() == cache->rel.size() || rel[cache->rel.size()] == '/')) {
      base = cache->fd.get();
      start = cache->rel.size();
    }
    UniqueFd current;
    while (start < rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string name = rel.substr(start, end - start);
      start = end + 1;
      if (name.empty() || name == ".") continue;
      UniqueFd next;
      int error = openComponent(current.valid() ? current.get() : base, name, create, &next);
      if (error != 0) return error;
      current = std::move(next);
    }
    if (!current.valid()) {
      // rel names the start folder itself.
      current.reset(::fcntl(base, F_DUPFD_CLOEXEC, 0));
      if (!current.valid()) return errno;
    }
    std::string trimmed = trimSeparators(rel);
    if (cache && !trimmed.empty() && trimmed != cache->rel) {
      UniqueFd copy(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
      if (copy.valid()) {
        cache->rel = std::move(trimmed);
        cache->fd = std::move(copy);
      }
    }
    if (out) *out = std::move(current);
    return 0;
  }

  // Opens the regular file rel (openRegularFileAt: ENXIO for a FIFO, a
  // device or a socket, without waiting) with flags, O_NOFOLLOW added, in a
  // folder that exists below the folder; its folders are not made.
  int openFile(const std::string& rel, int flags, mode_t mode, UniqueFd* out,
               DirCache* cache = nullptr) const {
    UniqueFd held;
    int dir = -1;
    std::string name;
    int error = openParent(rel, cache, &held, &dir, &name);
    if (error != 0) return error;
    return openRegularFileAt(dir, name, flags | O_NOFOLLOW, mode, out);
  }

  // The folder that holds the file rel names, reached as openFile reaches
  // it (its folders are not made), for a writer that makes its file beside
  // the name (FileBeside.h): *dir is the folder's descriptor, which is the
  // folder's own, the cache's or *held's and stays valid as long as they
  // do; *name is the file's name in it. 0 or errno.
  int openFolderOf(const std::string& rel, UniqueFd* held, int* dir, std::string* name,
                   DirCache* cache = nullptr) const {
    return openParent(rel, cache, held, dir, name);
  }

  // The status of rel itself (a link is not followed). 0 or errno (ENOENT
  // when missing).
  int status(const std::string& rel, struct stat* st, DirCache* cache = nullptr) const {
    UniqueFd held;
    int dir = -1;
    std::string name;
    int error = openParent(rel, cache, &held, &dir, &name);
    if (error != 0) return error;
    return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

 private:
  // The folder that holds the file rel names, as *dir, and the file's name.
  // *dir is the folder's own descriptor, the cached one's, or held's.
  int openParent(const std::string& rel, DirCache* cache, UniqueFd* held, int* dir,
                 std::string* name) const {
    std::string folder;
    int error = split(rel, &folder, name);
    if (error != 0) return error;
    folder = trimSeparators(folder);
    if (folder.empty()) {
      *dir = root_.get();
      return 0;
    }
    if (cache && cache->fd.valid() && cache->rel == folder) {
      *dir = cache->fd.get();
      return 0;
    }
    error = openDirectory(folder, false, cache, held);
    if (error != 0) return error;
    *dir = held->get();
    return 0;
  }

  static std::string trimSeparators(const std::string& rel) {
    size_t end = rel.size();
    while (end > 0 && rel[end - 1] == '/') --end;
    return rel.substr(0, end);
  }

  // rel's folder part and file name; EXDEV when rel leaves the folder,
  // EISDIR when it names no file.
  static int split(const std::string& rel, std::string* dir, std::string* name) {
    if (!isContainedRelativePath(rel)) return EXDEV;
    size_t slash = rel.rfind('/');
    *dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name->empty() || *name == ".") return EISDIR;
    return 0;
  }

  // Opens folder name in dir, not following a link; makes it first when
  // missing and create is set.
  static int openComponent(int dir, const std::string& name, bool create, UniqueFd* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) {
        *out = std::move(fd);
        return 0;
      }
      int error = errno;
      if (error == ENOTDIR || error == ELOOP) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return ELOOP;
        return ENOTDIR;
      }
      if (error != ENOENT || !create) return error;
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    return ENOENT;
  }

  UniqueFd root_;
};

}  // namespace dvcommon
