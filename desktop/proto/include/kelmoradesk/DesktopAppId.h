// The desktop program's application identifier: the app-store service files
// the desktop's own store categories and its notices under it, and the
// release watcher checks the desktop's version by it.
#pragma once

namespace kelmoradesk {

inline constexpr char DesktopAppId[] = "1e81a525a8795b97d711bfa56ab7bf0b";

}  // namespace kelmoradesk
