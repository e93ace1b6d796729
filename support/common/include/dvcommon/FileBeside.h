// A file written beside its final name and put in its place only when it is
// whole: a write that fails (a full disk) leaves the file that was there as
// it was, and never a part of the new one at the name, where a later
// skip-if-present would take it for the whole file.
//
//   dvcommon::FileBeside out;
//   if (out.create(AT_FDCWD, path) != 0 || out.write(data, n) != 0 || out.commit() != 0)
//     ...  // failed: path holds what it held before, and nothing was left beside it
//
// The new bytes go to a part file in the same folder under a hidden name of
// its own (".<name>.part-XXXXXX", made with O_EXCL, so it never meets another
// file), which no listing of the folder's visible entries shows and no test
// of the final name finds. The name in it is cut between two characters of
// the local code page (dvcommon/CodePage.h) where the whole would be longer
// than a file name may be, so the part's name is text wherever the name is.
// commit() closes the part, checking the close, and puts it at the final
// name; every failure, and an object dropped before its commit, removes it
// again. Paths are bytes of the local code page (no Qt conversion that could
// change them), which is also why Qt's QSaveFile (whose temporary names are
// visible ones) is not used.
//
// How the part reaches the name. A file that it replaces stays readable and
// writable by everyone who could read and write it before:
//
//   at the name                                the part
//   nothing; a link, a FIFO or a device         is renamed over it
//     (kAnyButFolder)
//   a regular file whose owner and group the    is renamed over it with the old
//     process may give the part (root, or its    file's owner, group and mode
//     own file of a group of its own)
//   a regular file whose group alone it may     is renamed over it with the old
//     give, or neither, where everyone keeps     file's group (where it may) and
//     their access so: the old owner is root,    mode; the process owns it
//     or in the group (as the user database
//     says) whose bits give it what its own
//     did, or the others' bits do; where the
//     group changes too, the group's bits are
//     the others'
//   a regular file that would lock someone out  is copied over the old file in
//     so (any other)                             place once it is whole
//   another user's regular file in a sticky     is copied over it in place once
//     folder that the process does not own       whole (a rename there fails:
//     (the shared temporary folder)              EPERM)
//   a regular file that is a mount point (a     is copied over it in place once
//     file bound over another)                   whole (a rename fails: EBUSY)
//   a regular file in a folder that takes no    is an unnamed file of the
//     new file from the process (EACCES)         process's own in $TMPDIR (else
//                                                /tmp), copied over the file in
//                                                place once whole; where none
//                                                can be made, create() fails
//                                                (EACCES)
//
// In place, the file keeps its owner, group, mode, ACL, extended attributes
// and other hard links; it takes the process's right to write it: without
// it create() fails (EACCES), nothing made. Renamed over, the name gets a new
// file: an ACL, the extended attributes and other hard links of the old one
// stay with the old one. The copy in place is no rename: the part beyond the
// old file's end is written first, so that a copy that fails there (no room
// for a longer file) leaves the old bytes as they were; then the old bytes
// are overwritten, where a reader meets a mix meanwhile, and a kill or a
// power cut leaves one. A copy that fails after its first old byte (an I/O
// error) fails the commit and leaves the whole new bytes in the part beside
// the name. An unnamed part in a place too small for it (a /tmp in memory)
// fails the write (ENOSPC), nothing lost.
//
// A killed writer's part. A writer holds an exclusive lock (flock) on its
// part from its creation until the part is at the name or removed; a kill or
// a power cut ends the lock. create() lists the folder and removes the parts
// of the same name (".<name>.part-" and six letters or digits, the name cut
// as above) whose lock it can take: those of earlier writers that never
// ended. A part that is locked is a live writer's and stays, as does one that
// the process may not open (another user's). A writer of many files in one
// folder passes a PartsFound, so that the folder is listed once, not once a
// file.
//
// Header only and free of Qt (POSIX); it takes the local code page from
// DvCommon. One thread at a time per object.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvcommon/CodePage.h"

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

  // The parts that one listing of a folder found, for a writer of many files
  // in one folder (a tree): create() lists each folder once for it, not once
  // a file. A part that a writer leaves after that listing waits for a later
  // writer of its name. One thread at a time.
  class PartsFound {
   private:
    friend class FileBeside;
    // The part names of each folder listed, by device and inode.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> folders_;
  };

  FileBeside() = default;
  ~FileBeside() { discard(); }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  // Makes the new file for `name` in the folder `dir`, open for writing: a
  // part beside it, or where that cannot be, an unnamed file of its own (see
  // the table above). dir is a descriptor of the folder, which stays the
  // caller's and must stay open until commit() or discard(); or AT_FDCWD,
  // name then being a path (whose folder is opened here when it has one).
  // What stands at the name is judged first (see Replaces); the parts of the
  // name that dead writers left are removed (found: the listing of the
  // folder made for an earlier file, or made now and kept there). 0, or an
  // errno value with nothing made.
  int create(int dir, const std::string& name, Replaces replaces = kRegularFile,
             PartsFound* found = nullptr) {
    discard();
    inPlace_ = false;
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
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      replaces_ = S_ISREG(st.st_mode);
      if (!replaces_ && replaces == kRegularFile) return fail(S_ISLNK(st.st_mode) ? ELOOP : ENXIO);
    } else if (errno != ENOENT) {
      return fail(errno);
    }
    removeDeadParts(found);
    if (replaces_) {
      old_ = st;
      mode_ = st.st_mode & 07777;
      keepMode_ = true;
      inPlace_ = renameRefused();
    }

    int error = makePart();
    if ((error == EACCES || error == EPERM) && replaces_) {
      // Where no unnamed part can be made either, the folder's error stands.
      inPlace_ = true;
      if (makeUnnamedPart() == 0) error = 0;
    }
    if (error != 0) return fail(error);
    if (replaces_) {
      // The part is the process's alone while it is written; the mode it
      // passes on comes with the commit.
      if (::fchmod(fd_, 0600) != 0) return fail(errno);
      if (!inPlace_ && !keepOwnerAndGroup()) inPlace_ = true;
      if (inPlace_) {
        error = openTarget();
        if (error != 0) return fail(error);
      }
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

  // The permission bits (07777) that the file at the name takes, instead of
  // those of the file it replaces (a copy that takes its source's). A file
  // written in place takes them where the process may change its mode (its
  // own file), and keeps its own elsewhere. Given by commit().
  void setMode(mode_t mode) {
    mode_ = mode & 07777;
    keepMode_ = true;
    callerMode_ = true;
  }

  // Puts the new file at the final name: closes the part, checking the
  // close, and renames it over the name, or copies it over the file in
  // place (see the table above; a rename that the name's place refuses, a
  // mount point or a sticky folder, becomes a copy in place). 0; or an errno
  // value, the new file removed and the final name as it was, but for a copy
  // in place that failed after its first old byte.
  int commit() {
    if (fd_ < 0) return EBADF;
    if (!inPlace_) {
      if (keepMode_ && ::fchmod(fd_, mode_) != 0) return fail(errno);
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return fail(errno);
      // The lock stays on the second descriptor until the part is at its name.
      if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0) {
        temp_.clear();
        discard();
        return 0;
      }
      const int error = errno;
      if (!replaces_ || (error != EBUSY && error != EXDEV && error != EPERM)) return fail(error);
      inPlace_ = true;
      std::swap(fd_, lock_);
      const int opened = openTarget();
      if (opened != 0) return fail(opened);
    }
    return copyInPlace();
  }

  // Closes and removes the new file; nothing when there is none.
  void discard() {
    // Removed while the lock is held, so that no remover meets it unlocked.
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    closeFd(&fd_);
    closeFd(&lock_);
    closeFd(&target_);
    if (ownsDir_) ::close(dir_);
    ownsDir_ = false;
    dir_ = AT_FDCWD;
    replaces_ = false;
    keepMode_ = false;
    callerMode_ = false;
  }

  bool isOpen() const { return fd_ >= 0; }
  // The new file, for what else a writer does with it (fstat); its mode is
  // set with setMode().
  int fd() const { return fd_; }
  // The part's name in the folder while it is open; empty otherwise, and
  // for an unnamed part.
  const std::string& temporary() const { return temp_; }
  // After create() and after commit(): whether the new bytes go over the
  // file in place rather than renamed over it (see the table above).
  bool inPlace() const { return inPlace_; }

  // True for a name that a writer gives its part: ".", a name of at least
  // one byte, ".part-" and six ASCII letters or digits. A folder's walk that
  // sends files (an upload) passes such files over.
  static bool isPartName(std::string_view entry) {
    constexpr std::string_view kPart = ".part-";
    if (entry.size() < 2 + kPart.size() + kLetters || entry[0] != '.') return false;
    const size_t letters = entry.size() - kLetters;
    if (entry.substr(letters - kPart.size(), kPart.size()) != kPart) return false;
    for (const char c : entry.substr(letters)) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
        return false;
    }
    return true;
  }

  // The start of the part names of name: "." and the name, cut between two
  // characters of the local code page where the part's name would be longer
  // than NAME_MAX, and ".part-".
  static std::string partPrefix(const std::string& name) {
    constexpr size_t kSuffix = 6 + kLetters;  // ".part-XXXXXX"
    const size_t keep = cutBetweenCharacters(name, NAME_MAX - 1 - kSuffix, localCodePage());
    return "." + name.substr(0, keep) + ".part-";
  }

 private:
  static constexpr size_t kLetters = 6;  // the random letters of a part's name

  // discard(), then error.
  int fail(int error) {
    discard();
    return error;
  }
  static void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }

  // Six random letters or digits.
  static std::string randomLetters() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kLetters];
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
    std::string letters;
    for (unsigned char r : random) letters += kAlphabet[r % (sizeof kAlphabet - 1)];
    return letters;
  }

  // Makes the part beside the name and locks it. A remover that took the
  // part in the moment between its creation and the lock has unlinked it
  // (its link count is 0): then another is made. 0 or errno.
  int makePart() {
    const std::string prefix = partPrefix(name_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = prefix + randomLetters();
      const int fd =
          ::openat(dir_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      // A file system without locks (ENOLCK) writes the part unlocked.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      // A second descriptor of the part holds the lock from the close that
      // commit() checks to the rename.
      lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock_ < 0) {
        const int error = errno;
        ::unlinkat(dir_, temp.c_str(), 0);
        ::close(fd);
        return error;
      }
      fd_ = fd;
      temp_ = std::move(temp);
      return 0;
    }
    return EEXIST;
  }

  // The part where the folder takes no new file from the process: an
  // unnamed file in $TMPDIR (an absolute path), else /tmp, that nobody else
  // can open and that goes with its last descriptor; where the place has no
  // unnamed files, a named one (mode 0600) removed at once. 0 or errno.
  int makeUnnamedPart() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string place = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      const std::string prefix = place + "/" + partPrefix(name_);
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const std::string temp = prefix + randomLetters();
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && ::unlink(temp.c_str()) != 0) {
          const int error = errno;
          ::close(fd);
          return error;
        }
        if (fd < 0 && errno != EEXIST) break;
      }
    }
    if (fd < 0) return errno;
    fd_ = fd;
    return 0;
  }

  // True where a rename over the file judged at the name (old_) cannot
  // work: another user's file in a sticky folder that the process does not
  // own (without root's right), or a mount point.
  bool renameRefused() const {
    const uid_t self = ::geteuid();
    struct stat folder;
    if (self != 0 && old_.st_uid != self && ::fstatat(dir_, ".", &folder, 0) == 0 &&
        (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != self)
      return true;
    struct statx status;
    return ::statx(dir_, name_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }

  // Gives the part the old file's owner and group where the process may,
  // its group alone where only that; true when everyone who could use the
  // old file keeps their access with the part's owner and group so.
  bool keepOwnerAndGroup() {
    struct stat part;
    if (::fstat(fd_, &part) != 0) return false;
    if (part.st_uid == old_.st_uid && part.st_gid == old_.st_gid) return true;
    // A process that may not give the file away fails this whole: the group
    // is then tried alone.
    if (::fchown(fd_, old_.st_uid, old_.st_gid) == 0) return true;
    if (part.st_gid != old_.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), old_.st_gid) == 0)
      part.st_gid = old_.st_gid;
    return keepsAccess(old_, part.st_uid, part.st_gid);
  }

  // Whether a file of owner uid and group gid with old's mode gives the
  // users of old what it gave them: its owner (root needs nothing), the
  // members of its group and, where the group changes, those of the new one.
  static bool keepsAccess(const struct stat& old, uid_t uid, gid_t gid) {
    const unsigned ownerBits = (old.st_mode >> 6) & 7;
    const unsigned groupBits = (old.st_mode >> 3) & 7;
    const unsigned otherBits = old.st_mode & 7;
    const auto covers = [](unsigned has, unsigned needs) { return (needs & ~has) == 0; };
    if (old.st_uid != uid && old.st_uid != 0) {
      const unsigned oldOwnerHas = userInGroup(old.st_uid, gid) ? groupBits : otherBits;
      if (!covers(oldOwnerHas, ownerBits)) return false;
    }
    // Members of the old group that are not in the new one fall to the
    // others' bits; others that are in the new one rise to the group's.
    if (old.st_gid != gid && (!covers(otherBits, groupBits) || !covers(groupBits, otherBits)))
      return false;
    return true;
  }

  // Whether the user database puts user uid in group gid (its primary group
  // or another); false for a user that it does not know.
  static bool userInGroup(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
      buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr) return false;
    if (entry.pw_gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
      int count = static_cast<int>(groups.size());
      if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<size_t>(count));
        return std::find(groups.begin(), groups.end(), gid) != groups.end();
      }
      if (count <= static_cast<int>(groups.size())) return false;
      groups.resize(static_cast<size_t>(count));
    }
    return false;
  }

  // Opens the regular file at the name for the copy in place. 0 or errno.
  int openTarget() {
    const int fd =
        ::openat(dir_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENXIO;
    if (error != 0) {
      ::close(fd);
      return error;
    }
    target_ = fd;
    return 0;
  }

  // Copies the whole part over the file at the name (target_): first what
  // lies beyond the file's end, so that a failure there is undone by a
  // truncation, then over its bytes, then the file is cut to the part's
  // length. See the header for what a failure leaves.
  int copyInPlace() {
    struct stat part, file;
    if (::fstat(fd_, &part) != 0 || ::fstat(target_, &file) != 0) return fail(errno);
    const off_t length = part.st_size, was = file.st_size;
    if (length > was) {
      const int error = copyRange(was, length);
      if (error != 0) {
        while (::ftruncate(target_, was) != 0 && errno == EINTR) {
        }
        return fail(error);
      }
    }
    int error = copyRange(0, std::min(length, was));
    if (error == 0 && length < was && ::ftruncate(target_, length) != 0) error = errno;
    // Not the process's file: it keeps its own mode.
    if (error == 0 && callerMode_) (void)::fchmod(target_, mode_);
    const int target = target_;
    target_ = -1;
    if (::close(target) != 0 && error == 0) error = errno;
    if (error != 0) {
      // The old bytes are lost in part: the whole new ones stay in the part,
      // for a later writer of the name to remove.
      temp_.clear();
      return fail(error);
    }
    discard();
    return 0;
  }

  // Copies the part's bytes [from, to) to the same place of target_.
  int copyRange(off_t from, off_t to) {
    std::vector<char> buffer(static_cast<size_t>(std::min<off_t>(to - from, 1 << 18)));
    while (from < to) {
      const size_t want = static_cast<size_t>(std::min<off_t>(to - from, buffer.size()));
      const ssize_t got = ::pread(fd_, buffer.data(), want, from);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return EIO;  // the part is shorter than its length said
      for (ssize_t done = 0; done < got;) {
        const ssize_t put =
            ::pwrite(target_, buffer.data() + done, static_cast<size_t>(got - done), from + done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        done += put;
      }
      from += got;
    }
    return 0;
  }

  // The part names of the folder (dir_); none when it cannot be listed.
  std::vector<std::string> listParts() const {
    std::vector<std::string> parts;
    const int fd = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return parts;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      return parts;
    }
    while (const dirent* entry = ::readdir(folder)) {
      if (isPartName(entry->d_name)) parts.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    return parts;
  }

  // Removes the parts of name_ that dead writers left in the folder: those
  // whose lock this process can take.
  void removeDeadParts(PartsFound* found) {
    std::vector<std::string> listed;
    std::vector<std::string>* parts = &listed;
    if (found != nullptr) {
      struct stat folder;
      if (::fstatat(dir_, ".", &folder, 0) != 0) return;
      const auto key = std::make_pair(folder.st_dev, folder.st_ino);
      auto it = found->folders_.find(key);
      if (it == found->folders_.end()) it = found->folders_.emplace(key, listParts()).first;
      parts = &it->second;
    } else {
      listed = listParts();
    }
    const std::string prefix = partPrefix(name_);
    for (auto it = parts->begin(); it != parts->end();) {
      if (it->size() == prefix.size() + kLetters && it->compare(0, prefix.size(), prefix) == 0) {
        removeIfDead(*it);
        it = parts->erase(it);
      } else {
        ++it;
      }
    }
  }

  // Removes the part when its lock can be taken and the name still leads to
  // the file locked.
  void removeIfDead(const std::string& part) const {
    const int fd =
        ::openat(dir_, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_, part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      ::unlinkat(dir_, part.c_str(), 0);
    ::close(fd);
  }

  std::string name_;  // the final name in its folder
  std::string temp_;  // the part's name while it exists (a named part)
  // The folder while a new file is open or made: the caller's, or opened
  // here (ownsDir_).
  int dir_ = AT_FDCWD;
  bool ownsDir_ = false;
  int fd_ = -1;      // the new file, for reading and writing
  int lock_ = -1;    // a second descriptor of a named part, which holds its lock
  int target_ = -1;  // in place: the file at the name, for writing
  bool inPlace_ = false;
  bool replaces_ = false;  // a regular file stands at the name: old_
  struct stat old_ {};
  bool keepMode_ = false;    // mode_ is given to the renamed part
  bool callerMode_ = false;  // mode_ came from setMode
  mode_t mode_ = 0;
};

}  // namespace dvcommon
