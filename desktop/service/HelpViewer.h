// The program that shows an app's help file: a setting whose default is
// "SumatraPDF/SumatraPDF" below the program folder, changed by the
// environment variable KELMORA_HELP_VIEWER. It is started with the help
// file's path as its one argument.
//
// Where the program the setting names is not present (no executable file
// there, as on a Linux machine without that viewer), the help file goes to
// the desktop's default viewer for it instead: QDesktopServices::openUrl of
// the file's URL, which on a Linux desktop is xdg-open and the PDF viewer it
// is set up with. That decision is written here once;
// AppStoreService::showHelp follows it. Under a bare X server without
// xdg-open nothing opens, and nothing is shown, as when the viewer cannot be
// started.
#pragma once

#include <string>

namespace desk {

inline constexpr char kHelpViewerEnv[] = "KELMORA_HELP_VIEWER";
inline constexpr char kHelpViewerDefault[] = "SumatraPDF/SumatraPDF";

// The viewer's path (local code page).
std::string helpViewerPath();

}  // namespace desk
