#include "service/ReleaseWatchCalls.h"

namespace desk {

// Until the release watcher is part of the build, its checks find nothing to
// do: the desktop counts as up to date.
int releaseWatchCheckDesktop(const char*) { return 1; }

void releaseWatchCheckUpdates() {}

}  // namespace desk
