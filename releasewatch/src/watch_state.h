// The library's global state: the registered download-rate callback and the
// rate port counter, both atomic, and the lock of the hub-client uses.
#pragma once

#include <mutex>

#include "releasewatch/releasewatch.h"

namespace release_watch {
namespace internal {

// The rate ports are the kRatePorts ports from kFirstRatePort + 1 on: the
// counter grows before each use, and after the last port it comes round to
// the first again.
constexpr int kFirstRatePort = 32123;
constexpr int kRatePorts = 256;

// The callback registered last; null before the first registration.
DownloadRateCallback registeredCallback();

// Increments the rate port counter and returns its new value, a port of
// the range.
int takeRatePort();

// Held by every use of a channel-only hub client from start to end (a
// version lookup, the self-update's package download): each use ends that
// client, which would take the channel from a use running beside it.
std::mutex& hubClientUse();

}  // namespace internal
}  // namespace release_watch
