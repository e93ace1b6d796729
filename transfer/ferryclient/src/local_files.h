// Local paths and files of the engine: status probes, the containment test of
// server-named paths, and the output file that downloads write.
#pragma once

#include <cstddef>
#include <string>

namespace ferryclient {
namespace detail {

// True when the path's status is neither file-not-found nor an error.
bool PathExists(const std::string& path);

// True when rel, a path that a server named inside a tree, stays inside the
// folder it is joined to: not absolute, no ".." part, no NUL byte.
bool IsContainedRelativePath(const std::string& rel);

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

  bool Open(const std::string& path);
  // Writes all n bytes; false (reason in *error) on a failed write.
  bool Write(const char* data, size_t n, std::string* error);
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace detail
}  // namespace ferryclient
