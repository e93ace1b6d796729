// The update notes that the release watcher leaves for the updater's desktop
// mode, and the folders the updater finds them and the flag files in.
#pragma once

#include <string>
#include <vector>

namespace updater {

// The process's current folder ("/" separators, no trailing '/').
std::string currentDirectory();

// currentDirectory() up to and including its last '/'; a text without '/'
// whole with '/' appended. The notes and flag files lie there.
std::string parentOfCurrentDir();

// The lines of the notes file (parentOfCurrentDir() + "updateinfo") without
// their line ends (CR LF or LF; a last line without one counts too), in the
// local code page; then the file is deleted, so the notes are shown at most
// once. Empty when there is no file or it cannot be read.
std::vector<std::string> readUpdateInfo();

}  // namespace updater
