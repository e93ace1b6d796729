// A FIFO put where the code under test opens a file, which that code must
// refuse at once instead of waiting for the FIFO's other end. When the code
// waits after all, the test lets it go with a release, so that a fault fails
// the test instead of holding it (and CTest) for ever. Header only, free of
// Qt and of GoogleTest (POSIX).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class Fifo {
 public:
  // Makes the FIFO at path, where nothing may be yet; made() tells.
  explicit Fifo(std::string path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  // Stops a drain that still runs (see ReleaseWriter) and waits for it.
  ~Fifo() {
    stop_.store(true);
    if (drain_.joinable()) drain_.join();
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }
  // True while a FIFO (and nothing else) lies at the path.
  bool present() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }

  // Lets an open for writing that waits for a reader go: opens the reading
  // end and, on a thread of its own, reads and drops what is written until
  // the writer closes the FIFO or this object goes. Called before the code
  // under test opens the FIFO, it holds the reading end, so that an open for
  // writing that does not wait succeeds (the kernel refuses one only while
  // there is no reader).
  void ReleaseWriter() {
    if (drain_.joinable()) return;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    drain_ = std::thread([this, fd] {
      char buffer[65536];
      while (!stop_.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) drained_ += static_cast<size_t>(n);
        if (n == 0) break;  // the writer closed it
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      ::close(fd);
    });
    readerOpen_ = true;
  }
  // True once ReleaseWriter has opened the reading end.
  bool readerOpen() const { return readerOpen_; }
  // The bytes that the reading end has read (and dropped).
  size_t drained() const { return drained_.load(); }

  // Lets an open for reading that waits for a writer go: opens the writing
  // end and closes it, so that the reader reads the end of the file.
  void ReleaseReader() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  bool made_ = false;
  bool readerOpen_ = false;
  std::atomic<size_t> drained_{0};
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

}  // namespace testsupport
