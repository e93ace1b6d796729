// The updater's own update.
#include "releasewatch/releasewatch.h"

namespace release_watch {

void checkUpdates() {}

}  // namespace release_watch
