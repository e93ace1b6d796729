// The desktop's program-wide values that exist before the main window: the
// program folder and the request to end the program.
// Threads: programFolder() may be read from any thread once main has set it;
// the quit request is asked for and read from any thread.
#pragma once

#include <string>

namespace desk {

// The folder of the desktop's program file with a trailing '/', case kept
// ("/opt/KelmoraNet/"): the install folder of downloaded apps and the base
// of app paths stored relative. Empty until main sets it.
const std::string& programFolder();
// Set once by main before the application object exists (and by tests).
void setProgramFolder(const std::string& folder);

// An app's program file as the catalogue or apptable names it: a path of
// more than two characters that is not absolute (no leading '/') lies below
// the program folder and gets it in front; any other is used as it stands.
std::string appProgramPath(const std::string& path);

// Asks the program to end, from any thread (the version check when the
// updater is to replace the desktop). Heard also while the main window is
// being built, before the event loop runs: the window is then never shown.
void requestQuit();
bool quitRequested();

}  // namespace desk
