// Local paths and files of the engine: status probes and the output file
// that downloads write. Paths that a server names below a tree's folder go
// through dvcommon/LinkSafePath.h.
#pragma once

#include <cstddef>
#include <string>

#include "dvcommon/FileBeside.h"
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

// A downloaded file, written beside its final name under a hidden name of
// its own and put in its place by Commit only when it is whole
// (dvcommon/FileBeside.h): a download that fails leaves the file that was at
// the name as it was, and nothing of its own, so that a later skipOnExist
// never takes a part of a file for the whole. The file it replaces keeps
// the access it gave (its owner, group and mode, or the file is written over
// in place once whole), and the parts that killed downloads of the name
// left are removed.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Both opens take only a regular file at the final name, or none: a FIFO,
  // a device, a socket or a folder already there is refused.
  // A file the user named: links at it are followed, and the file they lead
  // to is the one replaced. 0 or an errno value.
  int Open(const std::string& path);
  // A file a server named below folder: neither the file nor a folder on
  // the way may be a link. 0 or an errno value (dvcommon::leavesFolder).
  // folder and cache stay open, and the cache on the file's folder, until
  // the file is committed or discarded. parts: the listings of the folders
  // that files were written to before (each folder listed once), or null.
  int OpenBelow(const dvcommon::LinkSafeFolder& folder, const std::string& rel,
                dvcommon::LinkSafeFolder::DirCache* cache,
                dvcommon::FileBeside::PartsFound* parts = nullptr);
  // Writes all n bytes; false (reason in *error) on a failed write.
  bool Write(const char* data, size_t n, std::string* error);
  // Closes the file and puts it at its final name; false (reason in *error,
  // the file removed) when the close or the rename fails.
  bool Commit(std::string* error);
  // Closes and removes the file; the final name keeps what it held.
  void Discard() {
    file_.discard();
    folder_.reset();
  }
  bool is_open() const { return file_.isOpen(); }

 private:
  dvcommon::UniqueFd folder_;  // the file's folder, where OpenBelow opened it
  dvcommon::FileBeside file_;
};

}  // namespace detail
}  // namespace ferryclient
