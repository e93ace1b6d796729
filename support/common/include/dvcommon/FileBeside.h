// A file written beside its final name and put in its place only when it is
// whole: a write that fails (a full disk) leaves the file that was there as
// it was, and never a part of the new one at the name, where a later
// skip-if-present would take it for the whole file.
//
//   dvcommon::FileBeside out;
//   if (out.create(AT_FDCWD, path) != 0 || out.write(data, n) != 0 || out.commit() != 0)
//     ...  // failed: path holds what it held before, and nothing was left beside it
//          // (but for a copy in place that failed past its first old byte, below)
//
// The new bytes go to a part file in the same folder under a hidden name of
// its own (".<name>.part-XXXXXX", made with O_EXCL, so it never meets another
// file), which no listing of the folder's visible entries shows and no test
// of the final name finds. The name in it is cut between two characters of
// the local code page (dvcommon/CodePage.h) where the whole would be longer
// than a file name may be, so the part's name is text wherever the name is.
// commit() closes the part, checking the close, and puts it at the final
// name; every failure, and an object dropped before its commit, removes it
// again. Paths are bytes of the local code page (no Qt conversion that could
// change them), which is also why Qt's QSaveFile (whose temporary names are
// visible ones) is not used.
//
// Who can open the part. Every part is made with mode 0600, whatever the
// umask: nobody but the writing user can open it while it is written, nor
// keep a descriptor of it for later. In a folder with a default ACL the
// part holds that ACL from its creation, its mask (or group) and others'
// entries empty by the mode 0600, so that the users and groups that it
// names cannot open it either. commit() gives it its final mode just
// before it is at the name: setMode()'s; else the mode of the file that it
// replaces; else what open() with mode 0666 gives a new file in the
// folder: where the folder has a default ACL, that ACL with its owner's,
// mask's (or group's) and others' entries limited to 0666, the umask not
// applied, as the kernel does; else 0666 less the process's umask (as
// /proc/self/status gives it; where it cannot be read, 0600). Where the
// folder's default ACL cannot be read, 0600. Given a mode, or taking that
// of a replaced file, a file in a folder with a default ACL has the ACL's
// named users and groups limited by the mode's group bits (its mask).
//
// How the part reaches the name. A file that it replaces stays readable and
// writable by everyone who could read and write it before:
//
//   at the name                                the part
//   nothing; a link, a FIFO or a device         is renamed over it
//     (kAnyButFolder)
//   a regular file whose owner and group the    is renamed over it with the old
//     process may give the part (root, or its    file's owner, group and mode
//     own file of a group of its own)
//   a regular file whose group alone it may     is renamed over it with the old
//     give, or neither, where everyone keeps     file's group (where it may) and
//     their access so: the old owner is root,    mode; the process owns it
//     or in the group (as the user database
//     says) whose bits give it what its own
//     did, or the others' bits do; where the
//     group changes too, the group's bits are
//     the others'
//   a regular file that would lock someone out  is copied over the old file in
//     so (any other)                             place once it is whole
//   a regular file in a folder that takes no    is an unnamed file of the
//     new file from the process (EACCES)         process's own in $TMPDIR (else
//                                                /tmp), copied over the file in
//                                                place once whole; where none
//                                                can be made, create() fails
//                                                (EACCES)
//
// A rename that the name's place refuses (another user's file in a sticky
// folder that the process does not own: EPERM; a file that is a mount point,
// a file bound over another: EBUSY or EXDEV) becomes a copy in place at
// commit(). In place, the file keeps its owner, group, mode, ACL, extended
// attributes and other hard links; it takes the process's right to write
// it: without it the commit fails (EACCES), at create() already where the
// copy in place is known then, and nothing is lost. Renamed over, the name
// gets a new file: an ACL, the extended attributes and other hard links of
// the old one stay with the old one, and the new one has the folder's
// default ACL where there is one (above).
//
// The copy in place is no rename, and keeps these promises:
// - It goes only into the file judged at create(): where the name leads to
//   another file by then (another writer renamed its own over it, as an
//   editor saves), the commit fails (ESTALE) before any byte is written,
//   and the name keeps that writer's file. The name is checked again after
//   the copy, for a rename during it.
// - Before the first old byte is overwritten, the file's whole new length
//   is reserved (fallocate): a copy that finds no room fails there (ENOSPC)
//   and leaves the old bytes whole, also where the old file has holes, which
//   an overwrite would fill, and whether its part is named or unnamed. Where
//   the file system cannot reserve (EOPNOTSUPP), the old file's holes within
//   the new length are written with the zeros that it reads there, and what
//   lies beyond its end is written first and cut off again should that
//   fail: the same promise, kept by writing. A copy-on-write file system
//   (btrfs) may need new room for every block overwritten, which no
//   reservation gives; there a full disk can fail the copy after its first
//   old byte, as below.
// - Then the old bytes are overwritten. Meanwhile a reader meets a mix of
//   old and new bytes; one that maps the file is killed (SIGBUS) where it
//   touches a page past the new end of a shorter file (a rename would have
//   left it the old file); a kill or a power cut leaves the mix.
// - A copy that fails after its first old byte (an I/O error, the process's
//   file size limit, the name replaced during the copy) fails the commit.
//   The file then holds new bytes up to where the copy stopped and old ones
//   after it; the whole new bytes stay in a named part beside the name (for
//   the next writer of the name, who removes it), and go with an unnamed
//   one. An unnamed part in a place too small for it (a /tmp in memory)
//   fails the write (ENOSPC), nothing lost.
//
// A killed writer's part. A writer holds an exclusive lock (flock) on its
// part from its creation until the part is at the name or removed; a kill or
// a power cut ends the lock. create() lists the folder and removes the parts
// of the same name (".<name>.part-" and six letters or digits, the name cut
// as above) whose lock it can take: those of earlier writers that never
// ended. A part that is locked is a live writer's and stays, as does one that
// the process may not open (another user's). A writer of many files in one
// folder passes a PartsFound, so that the folder is listed once, not once a
// file.
//
// Free of Qt (POSIX); part of DvCommon, whose local code page cuts the
// part's name. One thread at a time per object.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DvCommon_export.h"

namespace dvcommon {

// path with the links at its last part followed to their end (at most 40),
// as an open of path would follow them; path itself when it is no link or
// does not exist. A relative link is taken from the folder of the link.
DVCOMMON_EXPORT std::string followLinks(const std::string& path);

class DVCOMMON_EXPORT FileBeside {
 public:
  // What create() lets stand at the final name, to be replaced by commit().
  // A folder is never replaced (EISDIR).
  enum Replaces {
    kRegularFile,   // a regular file; a link is ELOOP, anything else ENXIO
    kAnyButFolder,  // also a link itself (not what it leads to), a FIFO or a device
  };

  // The parts that one listing of a folder found, for a writer of many files
  // in one folder (a tree): create() lists each folder once for it, not once
  // a file. A part that a writer leaves after that listing waits for a later
  // writer of its name. One thread at a time.
  class PartsFound {
   private:
    friend class FileBeside;
    // The part names of each folder listed, by device and inode.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> folders_;
  };

  FileBeside() = default;
  ~FileBeside() { discard(); }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  // Makes the new file for `name` in the folder `dir`, open for writing and
  // of mode 0600: a part beside it, or where that cannot be, an unnamed file
  // of its own (see the table above). dir is a descriptor of the folder,
  // which stays the caller's and must stay open until commit() or
  // discard(); or AT_FDCWD, name then being a path (whose folder is opened
  // here when it has one). What stands at the name is judged first (see
  // Replaces); the parts of the name that dead writers left are removed
  // (found: the listing of the folder made for an earlier file, or made now
  // and kept there). 0, or an errno value with nothing made.
  int create(int dir, const std::string& name, Replaces replaces = kRegularFile,
             PartsFound* found = nullptr);

  // Writes all n bytes at the end of the new file. 0 or an errno value.
  int write(const char* data, size_t n);

  // After create(): the permission bits (07777) that the file at the name
  // takes, instead of those of the file it replaces or of a new file (a
  // copy that takes its source's). A file written in place takes them where
  // the process may change its mode (its own file), and keeps its own
  // elsewhere. Given by commit().
  void setMode(mode_t mode);

  // Puts the new file at the final name: gives the part its final mode,
  // closes it, checking the close, and renames it over the name, or copies
  // it over the file in place (see above). 0 once the new bytes are at the
  // name; or an errno value, the new file removed and the final name as it
  // was, but for a copy in place that failed after its first old byte.
  int commit();

  // Closes and removes the new file; nothing when there is none.
  void discard();

  bool isOpen() const { return fd_ >= 0; }
  // The new file, for what else a writer does with it (fstat); its mode is
  // set with setMode().
  int fd() const { return fd_; }
  // The part's name in the folder while it is open; empty otherwise, and
  // for an unnamed part.
  const std::string& temporary() const { return temp_; }
  // After create() and after commit(): whether the new bytes go over the
  // file in place rather than renamed over it (see the table above).
  bool inPlace() const { return inPlace_; }

  // True for a name that a writer gives its part: ".", a name of at least
  // one byte, ".part-" and six ASCII letters or digits. A folder's walk that
  // sends files (an upload) passes such files over.
  static bool isPartName(std::string_view entry);

  // The start of the part names of name: "." and the name, cut between two
  // characters of the local code page where the part's name would be longer
  // than NAME_MAX, and ".part-".
  static std::string partPrefix(const std::string& name);

 private:
  int fail(int error);
  int makePart();
  int makeUnnamedPart();
  bool keepOwnerAndGroup();
  int openTarget();
  bool nameLeadsTo(const struct stat& file) const;
  int copyInPlace();
  int reserve(off_t length, off_t was);
  int fillHoles(off_t end);
  int copyRange(off_t from, off_t to);
  std::vector<std::string> listParts() const;
  void removeDeadParts(PartsFound* found);
  void removeIfDead(const std::string& part) const;

  std::string name_;  // the final name in its folder
  std::string temp_;  // the part's name while it exists (a named part)
  // The folder while a new file is open or made: the caller's, or opened
  // here (ownsDir_).
  int dir_ = AT_FDCWD;
  bool ownsDir_ = false;
  int fd_ = -1;      // the new file, for reading and writing
  int lock_ = -1;    // a second descriptor of a named part, which holds its lock
  int target_ = -1;  // in place: the file at the name, for writing
  bool inPlace_ = false;
  bool replaces_ = false;  // a regular file stands at the name: old_
  struct stat old_ {};
  mode_t mode_ = 0;          // the mode that the part takes at the name
  bool callerMode_ = false;  // mode_ came from setMode
};

}  // namespace dvcommon
