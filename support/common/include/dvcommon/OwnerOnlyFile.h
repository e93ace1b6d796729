// Files that only their owner may read: the logs of the system (they hold
// user ids, phone numbers and server addresses) are created readable and
// writable by their owner alone, whatever the process's umask.
//
//   const int fd = dvcommon::openOwnerOnly("varenMS.log", O_WRONLY | O_APPEND);
//
// A log written by a library that opens its file itself (log4cpp's file
// appenders take a mode) is given kOwnerOnlyFileMode, after an
// openOwnerOnly() of the same path has made a file left by an older version
// owner-only as well.
//
// Header only (target DvCommonInline). Thread safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace dvcommon {

// Read and write for the owner, nothing for the group and others.
inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// Takes the group's and others' rights away from the open file fd when this
// user owns it. True when the file is (now) closed to other users; false
// when it belongs to another user or its status cannot be had.
inline bool restrictToOwner(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return ::fchmod(fd, st.st_mode & 07700) == 0;
}

// Opens path with `flags` plus O_CREAT and O_CLOEXEC; a new file gets mode
// kOwnerOnlyFileMode, an existing file of this user loses the group's and
// others' rights. Returns the descriptor, or -1 with errno set.
inline int openOwnerOnly(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CREAT | O_CLOEXEC, kOwnerOnlyFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) restrictToOwner(fd);
  return fd;
}

}  // namespace dvcommon
