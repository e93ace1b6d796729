// The release watcher's checks that the desktop runs after a login.
#pragma once

namespace desk {

// The desktop's own version check (release_watch::checkNewVersion4Desktop):
// 0 when the updater was started in the desktop's place, 1 otherwise.
int releaseWatchCheckDesktop(const char* appId);
// The updater's own update (release_watch::checkUpdates).
void releaseWatchCheckUpdates();

}  // namespace desk
