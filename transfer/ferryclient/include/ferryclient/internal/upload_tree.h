// The walk of a folder that an upload sends, as both transfer libraries take
// it: the engine, which sends the folder's regular files, and the
// general-share front end, which names its files and folders to the service
// first. Header only; not part of the engine's interface.
//
// - An entry's relative path is built from the names that the walk itself met
//   below the folder, never from where a link leads: no part of it is "..",
//   and it names the entry where the walk found it.
// - A link whose target, followed to its end, lies outside the folder is
//   refused, whether it leads to a file or to a folder: nothing outside the
//   chosen folder is sent or named. A link inside the folder to something
//   inside it is an entry like any other (the walk does not descend into a
//   link to a folder).
// - A name that does not convert whole from the local code page to UTF-8 (its
//   conversion back does not give the same bytes) is refused: two such names
//   could become one remote name.
// - The parts that writers make beside a file's name before it is whole
//   (dvcommon/FileBeside.h: a regular file named ".<name>.part-" and six
//   letters or digits) are passed over: a download under way, or one that
//   was killed, never goes to the server. Other hidden files are sent.
// A refused entry throws UploadTree::Refused; an entry whose status cannot be
// read, a folder that cannot be read and a root that cannot be resolved throw
// boost::filesystem::filesystem_error. The callers end the task with
// FTP_ERROR_SYSTEM_EXCEPTION on either, as on any exception of the walk.
#pragma once

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvcommon/FileBeside.h"
#include "ferryclient/ferryclient.h"

namespace ferryclient {

class UploadTree {
 public:
  struct Entry {
    std::string path;          // as walked: the folder joined with relative
    std::string relative;      // local code page, "/" between the names
    std::string relativeUtf8;  // the same in UTF-8
    bool directory = false;    // else a regular file
  };

  class Refused : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // root: the chosen folder. A link to a folder is followed: its owner chose
  // it. Throws filesystem_error when it cannot be resolved or opened.
  explicit UploadTree(const std::string& root)
      : root_(boost::filesystem::canonical(root).string()), it_(root) {}

  // The next regular file or folder below the root, in the order the file
  // system lists them, a folder before its contents; other kinds (a link to
  // nothing, a device, a socket) are passed over. False after the last.
  // The kind is judged by the path: what lies there may change before it is
  // opened, so a reader judges the descriptor it opens again.
  bool Next(Entry* entry) {
    namespace fs = boost::filesystem;
    for (;;) {
      if (advance_) ++it_;
      advance_ = true;
      if (it_ == fs::recursive_directory_iterator()) return false;
      const fs::path& path = it_->path();
      names_.resize(static_cast<size_t>(it_.depth()));
      names_.push_back(path.filename().string());

      boost::system::error_code ec;
      const fs::file_status st = fs::status(path, ec);
      if (st.type() == fs::status_error) throw fs::filesystem_error("status", path, ec);
      if (st.type() != fs::regular_file && st.type() != fs::directory_file) continue;
      const fs::file_status own = fs::symlink_status(path, ec);
      if (own.type() == fs::status_error) throw fs::filesystem_error("symlink_status", path, ec);
      if (own.type() == fs::regular_file && dvcommon::FileBeside::isPartName(names_.back()))
        continue;
      if (own.type() == fs::symlink_file) {
        const std::string target = fs::canonical(path).string();
        if (!Holds(target)) {
          throw Refused("'" + path.string() + "' leads to '" + target +
                        "', outside the folder sent");
        }
      }

      entry->path = path.string();
      entry->relative.clear();
      for (const auto& name : names_) {
        if (!entry->relative.empty()) entry->relative += '/';
        entry->relative += name;
      }
      if (!ToUtf8Whole(entry->relative, &entry->relativeUtf8)) {
        throw Refused("the name of '" + entry->path +
                      "' does not convert whole from the local code page to UTF-8");
      }
      entry->directory = st.type() == fs::directory_file;
      return true;
    }
  }

  // True when path (absolute, without links) is the root or lies below it.
  bool Holds(const std::string& path) const {
    if (root_ == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, root_.size(), root_) == 0 &&
           (path.size() == root_.size() || path[root_.size()] == '/');
  }

  // local (local code page) in UTF-8 into *utf8; false when the conversion
  // back does not give the same bytes.
  static bool ToUtf8Whole(const std::string& local, std::string* utf8) {
    *utf8 = local;
    ConvertGBKToUtf8(*utf8);
    std::string back = *utf8;
    ConvertUtf8ToGBK(back);
    return back == local;
  }

 private:
  const std::string root_;  // canonical
  boost::filesystem::recursive_directory_iterator it_;
  bool advance_ = false;
  std::vector<std::string> names_;  // of the entry and the folders above it
};

}  // namespace ferryclient
