#include "service/HelpViewer.h"

#include <cstdlib>

#include "core/ProgramObjects.h"

namespace desk {

std::string helpViewerPath() {
  // Picks the help viewer: a non-empty environment setting wins, otherwise the default below the
  // program folder.
  const char* setting = std::getenv(kHelpViewerEnv);
  if (setting && *setting) return setting;
  return programFolder() + kHelpViewerDefault;
}

}  // namespace desk
