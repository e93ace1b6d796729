#include "core/ProgramVersion.h"

#include "dvcommon/DvPaths.h"
#include "releasewatch/versions.h"

namespace desk {

// The file version that the build stamped into the program's own file, read
// from the file each time.
QString programVersion() {
  return QString::fromStdString(release_watch::getFileVersion(dvcommon::programFilePath()));
}

}  // namespace desk
