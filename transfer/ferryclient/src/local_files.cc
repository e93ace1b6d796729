#include "local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace ferryclient {
namespace detail {

bool PathExists(const std::string& path) {
  boost::system::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_not_found && st.type() != fs::status_error;
}

bool IsContainedRelativePath(const std::string& rel) {
  if (rel.find('\0') != std::string::npos) return false;
  if (!rel.empty() && rel[0] == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

std::string JoinPath(const std::string& root, const std::string& rel) {
  return (fs::path(root) / fs::path(rel)).string();
}

bool EnsureDirectory(const std::string& path, std::string* error) {
  boost::system::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!ec && st.type() != fs::file_not_found && st.type() != fs::status_error) return true;
  ec.clear();
  fs::create_directories(path, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Open(const std::string& path) {
  Close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool OutputFile::Write(const char* data, size_t n, std::string* error) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace detail
}  // namespace ferryclient
