/*
 * Implements the local path helpers and OutputFile: status probes, path joins and directory
 * creation through boost::filesystem, with writes handed to dvcommon::FileBeside, which keeps the
 * file's folder open in folder_ from OpenBelow until Commit or Discard.
 */
#include "local_files.h"

#include <fcntl.h>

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
  // Anything already at path, even a regular file, counts as success, and create_directories is
  // not tried.
  if (!ec && st.type() != fs::file_not_found && st.type() != fs::status_error) return true;
  ec.clear();
  fs::create_directories(path, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

int OutputFile::Open(const std::string& path) {
  return file_.create(AT_FDCWD, dvcommon::followLinks(path));
}

int OutputFile::OpenBelow(const dvcommon::LinkSafeFolder& folder, const std::string& rel,
                          dvcommon::LinkSafeFolder::DirCache* cache,
                          dvcommon::FileBeside::PartsFound* parts) {
  int dir = -1;
  std::string name;
  // Fills folder_ with the open folder of rel's last part, and dir and name with where the file is
  // to be created.
  int error = folder.openFolderOf(rel, &folder_, &dir, &name, cache);
  if (error == 0) error = file_.create(dir, name, dvcommon::FileBeside::kRegularFile, parts);
  // After a failed open no folder stays held, so a later open starts clean.
  if (error != 0) folder_.reset();
  return error;
}

bool OutputFile::Write(const char* data, size_t n, std::string* error) {
  const int e = file_.write(data, n);
  if (e == 0) return true;
  *error = std::strerror(e);
  return false;
}

bool OutputFile::Commit(std::string* error) {
  const int e = file_.commit();
  // The folder is let go whether or not the commit worked.
  folder_.reset();
  if (e == 0) return true;
  *error = std::strerror(e);
  return false;
}

}  // namespace detail
}  // namespace ferryclient
