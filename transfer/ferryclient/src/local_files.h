// Local paths and files of the engine: status probes and the output file
// that downloads write. Paths that a server names below a tree's folder go
// through dvcommon/LinkSafePath.h.
#pragma once

#include <cstddef>
#include <string>

#include "dvcommon/LinkSafePath.h"

namespace ferryclient {
namespace detail {

// True when the path's status is neither file-not-found nor an error.
bool PathExists(const std::string& path);

// root joined with rel (local code page, "/" separators).
std::string JoinPath(const std::string& root, const std::string& rel);

// Creates path with its missing parents unless its status says it exists.
// False with the reason in *error when that fails.
bool EnsureDirectory(const std::string& path, std::string* error);

// A downloaded file: created or truncated at Open, written in place.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Both opens take only a regular file, and never wait: a FIFO, a device
  // or a socket already at the path is refused (dvcommon::openRegularFileAt).
  // A file the user named: links are followed.
  bool Open(const std::string& path);
  // A file a server named below folder: neither the file nor a folder on
  // the way may be a link. 0 or an errno value (dvcommon::leavesFolder).
  int OpenBelow(const dvcommon::LinkSafeFolder& folder, const std::string& rel,
                dvcommon::LinkSafeFolder::DirCache* cache);
  // Writes all n bytes; false (reason in *error) on a failed write.
  bool Write(const char* data, size_t n, std::string* error);
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace detail
}  // namespace ferryclient
