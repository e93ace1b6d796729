// App download requests and the polling of the updater's download state.
#include "releasewatch/releasewatch.h"

namespace release_watch {

int downloadNewSoftByAppId(const char*, const char*) { return kDownloadFailed; }

}  // namespace release_watch
