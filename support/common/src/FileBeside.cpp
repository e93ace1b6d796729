// A file written beside its final name and put at it only once whole: see
// FileBeside.h for what each way to the name keeps and what a failure leaves.
#include "dvcommon/FileBeside.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvcommon/CodePage.h"
#include "dvcommon/ProcStat.h"

namespace dvcommon {
namespace {

constexpr size_t kLetters = 6;  // the random letters of a part's name

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Six random letters or digits.
std::string randomLetters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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

// The process's umask, as /proc/self/status gives it: umask() cannot read
// it without setting it, which other threads creating files would meet.
// Where it cannot be read, 077: a new file is then the user's alone.
mode_t processUmask() {
  const std::optional<std::string> field = readProcStatusField(::getpid(), "Umask:");
  unsigned value;
  if (!field || std::sscanf(field->c_str(), "%o", &value) != 1) return 077;
  return static_cast<mode_t>(value & 0777);
}

// The permission bits of a file that open() makes with mode 0666 in the
// folder dir. Where the folder has a default ACL, the kernel gives the file
// that ACL, its owner's, mask's (without a mask, group's) and others'
// entries limited to 0666, and those three as its mode, the umask not
// applied. A part made there with 0600 holds that ACL with those three
// limited to 0600 instead: fchmod() to these bits then gives it what
// open() with 0666 would have. Without a default ACL (or ACLs), 0666 less
// the umask; where the folder's default ACL cannot be read or is not
// understood, 0600.
mode_t newFileMode(int dir) {
  constexpr const char* kDefaultAcl = "system.posix_acl_default";
  std::vector<char> acl(sizeof(posix_acl_xattr_header) + 32 * sizeof(posix_acl_xattr_entry));
  ssize_t n;
  while (true) {
    n = dir == AT_FDCWD ? ::getxattr(".", kDefaultAcl, acl.data(), acl.size())
                        : ::fgetxattr(dir, kDefaultAcl, acl.data(), acl.size());
    if (n >= 0 || errno != ERANGE || acl.size() >= (1u << 20)) break;
    acl.resize(acl.size() * 4);
  }
  if (n < 0) return errno == ENODATA || errno == EOPNOTSUPP ? 0666 & ~processUmask() : 0600;
  const size_t size = static_cast<size_t>(n);
  posix_acl_xattr_header header;
  if (size < sizeof header || (size - sizeof header) % sizeof(posix_acl_xattr_entry) != 0)
    return 0600;
  std::memcpy(&header, acl.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return 0600;
  int owner = -1, group = -1, mask = -1, other = -1;
  for (size_t at = sizeof header; at < size; at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, acl.data() + at, sizeof entry);
    const int perm = le16toh(entry.e_perm) & 7;
    switch (le16toh(entry.e_tag)) {
      case ACL_USER_OBJ:
        owner = perm;
        break;
      case ACL_GROUP_OBJ:
        group = perm;
        break;
      case ACL_MASK:
        mask = perm;
        break;
      case ACL_OTHER:
        other = perm;
        break;
      default:
        break;
    }
  }
  if (owner < 0 || group < 0 || other < 0) return 0600;
  const int groupClass = mask >= 0 ? mask : group;
  return static_cast<mode_t>(((owner & 6) << 6) | ((groupClass & 6) << 3) | (other & 6));
}

// Whether the user database puts user uid in group gid (its primary group
// or another); false for a user that it does not know.
bool userInGroup(uid_t uid, gid_t gid) {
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

// Whether a file of owner uid and group gid with old's mode gives the
// users of old what it gave them: its owner (root needs nothing), the
// members of its group and, where the group changes, those of the new one.
bool keepsAccess(const struct stat& old, uid_t uid, gid_t gid) {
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

// Writes all of [data, data + n) at offset `at` of fd. 0 or errno.
int writeAt(int fd, const char* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, data, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    data += put;
    n -= static_cast<size_t>(put);
    at += put;
  }
  return 0;
}

}  // namespace

std::string followLinks(const std::string& path) {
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

int FileBeside::create(int dir, const std::string& name, Replaces replaces, PartsFound* found) {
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
  if (replaces_) old_ = st;
  // What the file at the name would have been: the one it replaces, or a
  // new file of the folder.
  mode_ = replaces_ ? (st.st_mode & 07777) : newFileMode(dir_);

  int error = makePart();
  if ((error == EACCES || error == EPERM) && replaces_) {
    // Where no unnamed part can be made either, the folder's error stands.
    inPlace_ = true;
    if (makeUnnamedPart() == 0) error = 0;
  }
  if (error != 0) return fail(error);
  if (replaces_) {
    if (!inPlace_ && !keepOwnerAndGroup()) inPlace_ = true;
    if (inPlace_) {
      error = openTarget();
      if (error != 0) return fail(error);
    }
  }
  return 0;
}

int FileBeside::write(const char* data, size_t n) {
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

void FileBeside::setMode(mode_t mode) {
  mode_ = mode & 07777;
  callerMode_ = true;
}

int FileBeside::commit() {
  if (fd_ < 0) return EBADF;
  if (!inPlace_) {
    // The part is the process's alone until it takes its final mode here,
    // just before it is at the name.
    if (::fchmod(fd_, mode_) != 0) return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    // The lock stays on the second descriptor until the part is at its name.
    if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0) {
      temp_.clear();
      discard();
      return 0;
    }
    // A place that refuses the rename over a regular file (another user's
    // file in a sticky folder: EPERM; a mount point: EBUSY, EXDEV) takes
    // the new bytes in place.
    const int error = errno;
    if (!replaces_ || (error != EBUSY && error != EXDEV && error != EPERM)) return fail(error);
    inPlace_ = true;
    std::swap(fd_, lock_);
    // Not at the name: the part is the process's alone again, should a
    // failure leave it beside the name.
    if (::fchmod(fd_, 0600) != 0) return fail(errno);
    const int opened = openTarget();
    if (opened != 0) return fail(opened);
  }
  return copyInPlace();
}

void FileBeside::discard() {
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
  callerMode_ = false;
}

bool FileBeside::isPartName(std::string_view entry) {
  constexpr std::string_view kPart = ".part-";
  if (entry.size() < 2 + kPart.size() + kLetters || entry[0] != '.') return false;
  const size_t letters = entry.size() - kLetters;
  if (entry.substr(letters - kPart.size(), kPart.size()) != kPart) return false;
  for (const char c : entry.substr(letters)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string FileBeside::partPrefix(const std::string& name) {
  constexpr size_t kSuffix = 6 + kLetters;  // ".part-XXXXXX"
  const size_t keep = cutBetweenCharacters(name, NAME_MAX - 1 - kSuffix, localCodePage());
  return "." + name.substr(0, keep) + ".part-";
}

int FileBeside::fail(int error) {
  discard();
  return error;
}

// Makes the part beside the name, mode 0600, and locks it. A remover that
// took the part in the moment between its creation and the lock has
// unlinked it (its link count is 0): then another is made. 0 or errno.
int FileBeside::makePart() {
  const std::string prefix = partPrefix(name_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = prefix + randomLetters();
    const int fd =
        ::openat(dir_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// The part where the folder takes no new file from the process: an unnamed
// file in $TMPDIR (an absolute path), else /tmp, that nobody else can open
// and that goes with its last descriptor; where the place has no unnamed
// files, a named one (mode 0600) removed at once. 0 or errno.
int FileBeside::makeUnnamedPart() {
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

// Gives the part the old file's owner and group where the process may, its
// group alone where only that; true when everyone who could use the old
// file keeps their access with the part's owner and group so.
bool FileBeside::keepOwnerAndGroup() {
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

// Opens the file judged at the name (old_) for the copy in place: ESTALE
// where the name leads to another file by now. 0 or errno.
int FileBeside::openTarget() {
  const int fd =
      ::openat(dir_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = ::fstat(fd, &st) != 0                                  ? errno
              : !S_ISREG(st.st_mode)                                 ? ENXIO
              : st.st_dev != old_.st_dev || st.st_ino != old_.st_ino ? ESTALE
                                                                     : 0;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  target_ = fd;
  return 0;
}

// Whether the name, not followed where it is a link, leads to file.
bool FileBeside::nameLeadsTo(const struct stat& file) const {
  struct stat at;
  return ::fstatat(dir_, name_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
         at.st_dev == file.st_dev && at.st_ino == file.st_ino;
}

// Copies the whole part over the file at the name (target_): checks that
// the name still leads to it, reserves the new length, writes what lies
// beyond the file's end (a failure until here is undone by a truncation
// and leaves the old bytes whole), then over its bytes, then cuts the file
// to the part's length and checks the name again. See the header for what
// a failure leaves.
int FileBeside::copyInPlace() {
  struct stat part, file;
  if (::fstat(fd_, &part) != 0 || ::fstat(target_, &file) != 0) return fail(errno);
  // Another writer's file at the name (renamed over it since create()) is
  // not written, nor the old file that no name leads to any more.
  if (!nameLeadsTo(file)) return fail(ESTALE);
  const off_t length = part.st_size, was = file.st_size;
  int error = reserve(length, was);
  if (error == 0 && length > was) error = copyRange(was, length);
  if (error != 0) {
    if (length > was) {
      while (::ftruncate(target_, was) != 0 && errno == EINTR) {
      }
    }
    return fail(error);
  }
  // From here on the old bytes are overwritten.
  error = copyRange(0, std::min(length, was));
  if (error == 0 && length < was && ::ftruncate(target_, length) != 0) error = errno;
  // Not the process's file: it keeps its own mode.
  if (error == 0 && callerMode_) (void)::fchmod(target_, mode_);
  const int target = target_;
  target_ = -1;
  if (::close(target) != 0 && error == 0) error = errno;
  // A rename over the name during the copy took the bytes away from it.
  if (error == 0 && !nameLeadsTo(file)) error = ESTALE;
  if (error != 0) {
    // The old bytes are lost in part: the whole new ones stay in a named
    // part, for a later writer of the name to remove.
    temp_.clear();
    return fail(error);
  }
  discard();
  return 0;
}

// Makes sure that the new length of target_ (was long) finds room before
// its first old byte is overwritten: fallocate reserves it, so that only a
// failure to reserve (ENOSPC) meets a full disk. A hole of the old file
// needs room like a longer file does, once overwritten. A file system that
// cannot reserve (EOPNOTSUPP) gets the zeros that it reads in the old
// file's holes written instead, which takes their room without changing a
// byte; the part beyond the old end is then written before the old bytes
// (copyInPlace). 0 or errno.
int FileBeside::reserve(off_t length, off_t was) {
  if (length == 0) return 0;
  int error;
  do {
    error = ::fallocate(target_, 0, 0, length) == 0 ? 0 : errno;
  } while (error == EINTR);
  if (error != EOPNOTSUPP) return error;
  return fillHoles(std::min(length, was));
}

// Writes zeros over the holes of target_ before end (a hole reads as
// zeros, so no byte changes). A file system that does not report holes
// (SEEK_HOLE: EINVAL) has none that it shows. 0 or errno.
int FileBeside::fillHoles(off_t end) {
  std::vector<char> zeros;
  for (off_t at = 0; at < end;) {
    const off_t hole = ::lseek(target_, at, SEEK_HOLE);
    if (hole < 0) return errno == ENXIO || errno == EINVAL ? 0 : errno;
    if (hole >= end) return 0;
    off_t data = ::lseek(target_, hole, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return errno;
      data = end;  // no data after the hole
    }
    data = std::min(data, end);
    if (zeros.empty()) zeros.resize(1 << 16);
    for (off_t from = hole; from < data;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(data - from, zeros.size()));
      const int error = writeAt(target_, zeros.data(), n, from);
      if (error != 0) return error;
      from += static_cast<off_t>(n);
    }
    at = data;
  }
  return 0;
}

// Copies the part's bytes [from, to) to the same place of target_.
int FileBeside::copyRange(off_t from, off_t to) {
  std::vector<char> buffer(static_cast<size_t>(std::min<off_t>(to - from, 1 << 18)));
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, buffer.size()));
    const ssize_t got = ::pread(fd_, buffer.data(), want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the part is shorter than its length said
    const int error = writeAt(target_, buffer.data(), static_cast<size_t>(got), from);
    if (error != 0) return error;
    from += got;
  }
  return 0;
}

// The part names of the folder (dir_); none when it cannot be listed.
std::vector<std::string> FileBeside::listParts() const {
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
void FileBeside::removeDeadParts(PartsFound* found) {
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
void FileBeside::removeIfDead(const std::string& part) const {
  const int fd =
      ::openat(dir_, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held, now;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir_, part.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino)
    ::unlinkat(dir_, part.c_str(), 0);
  ::close(fd);
}

}  // namespace dvcommon
