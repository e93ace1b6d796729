// What the release watcher knows of the machine it runs on: the login handed
// over in the SessionBlock, the host program's folders, the flag and notes
// files through which it talks to the updater and to itself, and the search
// for the updater program. The updater and the tests use these too.
//
// Paths are "/" paths in the local code page. The host program is the
// executable of the process (/proc/self/exe), not the library.
//
// Threads: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "releasewatch_export.h"

namespace release_watch {

// ---- the SessionBlock -------------------------------------------------------
// Found in the own process or the nearest parent that holds one
// (sessionblock::findSessionBlock).

// The four slot texts in order (reserved address, update-server address,
// user id, token), or an empty list when no process of the chain has a block.
RELEASEWATCH_EXPORT std::vector<std::string> readSessionBlock();

// True when a block was found and its auto-update switch is not 0.
RELEASEWATCH_EXPORT bool readUpdateFlag();

// 1 with server and token from the block; 0 (logging "updateIP is NULL",
// both outputs left as they were) when there is none.
RELEASEWATCH_EXPORT int getUpdateServer(std::string& server, std::string& token);

// ---- the host program's folders -------------------------------------------

// The host program's file; its folder (without trailing '/'); the folder
// above that one.
RELEASEWATCH_EXPORT std::string hostProgramPath();
RELEASEWATCH_EXPORT std::string hostDir();
RELEASEWATCH_EXPORT std::string hostParentDir();

// The process's current folder (no trailing '/'); "." when it cannot be had.
RELEASEWATCH_EXPORT std::string currentFolder();

// The text before the last '/'; a text without '/' whole.
RELEASEWATCH_EXPORT std::string parentPath(const std::string& path);
// The text up to and including the last '/'; a text without '/' with '/'
// appended.
RELEASEWATCH_EXPORT std::string folderWithSeparator(const std::string& path);

// ---- the flag and notes files ----------------------------------------------
// Both lie in the folder that holds the product folder "KelmoraNet" (or
// "kelmoranet") of the host's path: the product folder is the last folder of
// the host folder named exactly so; the files go beside it. A host folder
// without such a folder holds the files itself.

// "tmp_" + app id: the updater was started to replace the app (mode check)
// and has not finished. Content exactly kFlagContent, no line end.
constexpr char kFlagFilePrefix[] = "tmp_";
constexpr char kFlagContent[] = "flag:0";
// The release notes for the updater's desktop mode: the header, a line end,
// the notes; local code page, CR LF line ends.
constexpr char kUpdateInfoFileName[] = "updateinfo";
constexpr char kUpdateInfoHeaderUtf8[] = "更新说明:";
constexpr char kProductFolder[] = "KelmoraNet";
constexpr char kProductFolderLower[] = "kelmoranet";

// The folder, with a trailing '/', where the files of a host in hostFolder
// lie: "/opt/Apps/KelmoraNet/bin" gives "/opt/Apps/", "/opt/Tools" gives
// "/opt/Tools/".
RELEASEWATCH_EXPORT std::string productParentFolder(const std::string& hostFolder);

RELEASEWATCH_EXPORT std::string flagFilePath(const std::string& appId);
RELEASEWATCH_EXPORT std::string updateInfoPath();

// Writes the app's flag file. False (logged) when it cannot be written
// whole; the flag is then still made, empty, where it can be: being there
// is what marks the update pending.
RELEASEWATCH_EXPORT bool writeFlagStatus(const std::string& appId);
// Writes the notes file from release notes in UTF-8. False (logged) when it
// cannot be written whole; the notes file is then as it was.
RELEASEWATCH_EXPORT bool writeUpdateInfo(const std::string& notesUtf8);

// The side record of a flag file: its path + kUpdaterRecordSuffix, holding
// the process id of the updater that the flag waits for and that process's
// start time (clock ticks after boot, as /proc/<pid>/stat gives it), as
// "<pid> <ticks>" and a line end. The release watcher writes it once the
// updater of a check runs; the updater removes it with the flag. It lets a
// flag whose updater was killed or crashed be told from a pending one; the
// flag file itself keeps its bytes.
constexpr char kUpdaterRecordSuffix[] = ".updater";
RELEASEWATCH_EXPORT std::string updaterRecordPath(const std::string& flagPath);
// Writes the side record of the flag at flagPath for the running process
// pid. False when pid does not run or the record cannot be written.
RELEASEWATCH_EXPORT bool writeUpdaterRecord(const std::string& flagPath, pid_t pid);
// True when the flag at flagPath is stale: its side record names an updater
// that no longer runs (no such process, an ended one, or a process that
// took its id later). A flag without a readable record is not stale.
RELEASEWATCH_EXPORT bool flagIsStale(const std::string& flagPath);

// True when path opens for reading and writing (it is not created); else
// logs "file not exist, filePath : " with the path.
RELEASEWATCH_EXPORT bool fileExists(const std::string& path);

// Writes text to path with every LF written as CR LF: into a new file beside
// path in its folder, under a hidden name of its own (dvcommon::FileBeside),
// renamed over path once every byte is written and the file closed. True
// then; false when the file could not be made, written, closed or renamed,
// and path holds what it held before, nothing cut. A pipe or a device at
// path is written to as it stands.
RELEASEWATCH_EXPORT bool writeTextFile(const std::string& path, const std::string& text);

// ---- the updater program ----------------------------------------------------

// The updater found from filePath in at most three passes: the folder of
// filePath, then its parent, then the parent's parent. Each pass takes the
// folder's own file named exactly "update" (kUpdaterFileName) when it has
// one, and otherwise the first entry that searchUpdateExe adds for the
// folder; empty when no pass finds one. A link counts when it leads to a
// file.
RELEASEWATCH_EXPORT std::string findUpdateExe(const std::string& filePath);
// The depth-first walk of one folder: lists its entries in byte order of
// their names; a sub-folder is walked first and the listing goes on after it
// whatever it found; the first "update" file of a folder is appended to
// found and ends the listing of that folder. Symbolic links to folders are
// not followed, and a folder met twice is walked once. For a folder holding
// a/update, update and z/update it appends a/update, then update. Searches
// whatever found holds already; true when found is not empty afterwards.
RELEASEWATCH_EXPORT bool searchUpdateExe(const std::string& folder,
                                         std::vector<std::string>& found);
// findUpdateExe of the host program.
RELEASEWATCH_EXPORT std::string updaterPath();

// Reads the start time of a download's updater once it was started (clock
// ticks after boot, as /proc/<pid>/stat gives it): its poller knows it by
// its process id and that time. Empty when the time cannot be read.
using UpdaterStartTimeReader = std::optional<unsigned long long> (*)(pid_t pid);
// Replaces the reader of /proc (nullptr: that reader again); for a test host
// that plays a machine where the time cannot be read. Install it before the
// first download starts.
RELEASEWATCH_EXPORT void setUpdaterStartTimeReader(UpdaterStartTimeReader reader);

}  // namespace release_watch
