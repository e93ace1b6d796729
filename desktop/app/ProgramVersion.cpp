#include "app/ProgramVersion.h"

namespace desk {

// The build's version, given once by the build (the CMake project version).
QString programVersion() {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(KELMORA_VERSION_MAJOR)
      .arg(KELMORA_VERSION_MINOR)
      .arg(KELMORA_VERSION_PATCH)
      .arg(KELMORA_VERSION_TWEAK);
}

}  // namespace desk
