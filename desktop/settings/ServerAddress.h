// Where the desktop finds the platform's servers: the built-in default host
// (set at build time from the CMake cache variable KELMORA_DEFAULT_HOST), the
// two fixed ports that follow every host, and the port of the web pages at
// the default host.
#pragma once

namespace desk {

// The hub server's host when config.db names none.
inline constexpr char kDefaultHost[] = KELMORA_DEFAULT_HOST;
// The hub server's port: the desktop connects to "<host>:12321".
inline constexpr int kHubPort = 12321;
// The update server's port: the sign-on manager and the release watcher get
// "<host>:12324".
inline constexpr int kUpdateServerPort = 12324;

// The web pages' port at the built-in default host: the discover page and
// the member-information page lie at "http://<default host>:8090/schola/";
// at any other host the discover page lies on the plain HTTP port.
inline constexpr int kWebPagePort = 8090;

}  // namespace desk
