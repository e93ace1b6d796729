// The program that shows an app's help file: a setting whose default is
// "SumatraPDF/SumatraPDF" below the program folder, changed by the
// environment variable KELMORA_HELP_VIEWER.
#pragma once

#include <string>

namespace desk {

inline constexpr char kHelpViewerEnv[] = "KELMORA_HELP_VIEWER";
inline constexpr char kHelpViewerDefault[] = "SumatraPDF/SumatraPDF";

// The viewer's path (local code page).
std::string helpViewerPath();

}  // namespace desk
