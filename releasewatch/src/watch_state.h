// The library's global state: the registered download-rate callback and the
// rate port counter. Both are atomic, so any thread may use them.
#pragma once

#include "releasewatch/releasewatch.h"

namespace release_watch {
namespace internal {

// The first rate port is kFirstRatePort + 1: the counter grows before each use.
constexpr int kFirstRatePort = 32123;

// The callback registered last; null before the first registration.
DownloadRateCallback registeredCallback();

// Increments the rate port counter and returns its new value.
int takeRatePort();

}  // namespace internal
}  // namespace release_watch
