/*
 * Keeps one program folder in a function-local static and prefixes it to relative paths longer
 * than two characters; absolute or short paths pass unchanged.
 */
#include "app/ProgramObjects.h"

namespace desk {
namespace {
std::string& folderValue() {
  static std::string folder;
  return folder;
}
}  // namespace

const std::string& programFolder() { return folderValue(); }

void setProgramFolder(const std::string& folder) { folderValue() = folder; }

std::string appProgramPath(const std::string& path) {
  if (path.size() > 2 && path[0] != '/') return programFolder() + path;
  return path;
}

}  // namespace desk
