// Where the desktop finds the platform's servers: the built-in default host
// (set at build time from the CMake cache variable KELMORA_DEFAULT_HOST) and
// the two fixed ports that follow every host.
#pragma once

namespace desk {

// The hub server's host when config.db names none.
inline constexpr char kDefaultHost[] = KELMORA_DEFAULT_HOST;
// The hub server's port: the desktop connects to "<host>:12321".
inline constexpr int kHubPort = 12321;
// The update server's port: the sign-on manager and the release watcher get
// "<host>:12324".
inline constexpr int kUpdateServerPort = 12324;

}  // namespace desk
