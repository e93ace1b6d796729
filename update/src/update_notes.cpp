// The notes file and the updater's folders.
#include "update_notes.h"

#include <unistd.h>

#include <fstream>

#include "releasewatch/local_files.h"

namespace updater {

std::string currentDirectory() { return release_watch::currentFolder(); }

std::string parentOfCurrentDir() { return release_watch::folderWithSeparator(currentDirectory()); }

std::string filesFolder() { return release_watch::productParentFolder(currentDirectory()); }

std::vector<std::string> readUpdateInfo() {
  // The file is unlinked after reading whether or not it existed, and the unlink's result is not
  // checked, so a missing file simply gives no lines.
  const std::string path = filesFolder() + release_watch::kUpdateInfoFileName;
  std::vector<std::string> lines;
  {
    // Binary mode keeps the CR of each CR LF in the line, where one trailing CR is then cut; the
    // inner scope closes the stream before the unlink.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  ::unlink(path.c_str());
  return lines;
}

}  // namespace updater
