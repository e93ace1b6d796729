// The updater's side of the hand-overs.
#include "releasewatch/token_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "releasewatch/command_line.h"

namespace release_watch {

namespace {

// More than any token of the SessionBlock (127 bytes).
constexpr std::size_t kMaxToken = 4096;

// The token from the pipe fd: everything written before its writing end was
// closed. The writer filled it before the updater started, so nothing is
// waited for.
std::string readPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::string();
  std::string token;
  char buffer[512];
  while (token.size() <= kMaxToken) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      token.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the end, or nothing more written
    }
  }
  return token.size() <= kMaxToken ? token : std::string();
}

// The descriptor that the variable's text names; -1 for a text that is no
// number, and for standard input, output and error, which are never a
// hand-over.
int namedDescriptor(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (!*text || *end != '\0' || errno != 0 || fd <= STDERR_FILENO || fd >= 65536) return -1;
  return static_cast<int>(fd);
}

}  // namespace

std::optional<std::string> takeHandedOverToken() {
  const char* text = std::getenv(kTokenFdVariable);
  if (!text) return std::nullopt;
  const int fd = namedDescriptor(text);
  std::string token;
  // A descriptor that is no pipe is not the hand-over: it is left alone.
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    token = readPipe(fd);
    ::close(fd);
  }
  ::unsetenv(kTokenFdVariable);
  return token;
}

std::optional<int> takeHandedOverRateSocket() {
  const char* text = std::getenv(kRateFdVariable);
  if (!text) return std::nullopt;
  int fd = namedDescriptor(text);
  // Whether it listens is for the rate server to judge (it refuses
  // anything else); it must not reach the packages, whatever it is.
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fd = -1;
  ::unsetenv(kRateFdVariable);
  return fd;
}

}  // namespace release_watch
