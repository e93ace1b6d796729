// The version checks of the host program.
#include "releasewatch/releasewatch.h"

namespace release_watch {

int checkNewVersion(const char*) { return kCheckStartedNothing; }

int checkNewVersion4Desktop(const char*) { return kCheckStartedNothing; }

}  // namespace release_watch
