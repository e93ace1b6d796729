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
  dvcommon::UniqueFd fd;
  if (dvcommon::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd) != 0) return false;
  fd_ = fd.release();
  return true;
}

int OutputFile::OpenBelow(const dvcommon::LinkSafeFolder& folder, const std::string& rel,
                          dvcommon::LinkSafeFolder::DirCache* cache) {
  Close();
  dvcommon::UniqueFd fd;
  int error = folder.openFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd, cache);
  if (error == 0) fd_ = fd.release();
  return error;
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
