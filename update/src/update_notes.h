// The update notes that the release watcher leaves for the updater's desktop
// mode, and the folders the updater finds them and the flag files in.
#pragma once

#include <string>
#include <vector>

namespace updater {

// The process's current folder ("/" separators, no trailing '/').
std::string currentDirectory();

// currentDirectory() up to and including its last '/'; a text without '/'
// whole with '/' appended.
std::string parentOfCurrentDir();

// The folder of the notes and flag files, with a trailing '/': the release
// watcher's product-folder rule (release_watch::productParentFolder) applied
// to the current folder, which is the folder the host program was started
// in. For a host started in its own folder this is where the release
// watcher put the files, also for a host one folder below the product
// folder; when the current folder is the product folder it is
// parentOfCurrentDir().
std::string filesFolder();

// The lines of the notes file (filesFolder() + "updateinfo") without
// their line ends (CR LF or LF; a last line without one counts too), in the
// local code page; then the file is deleted, so the notes are shown at most
// once. Empty when there is no file or it cannot be read.
std::vector<std::string> readUpdateInfo();

}  // namespace updater
