// The library's global state, openApp and the registration of the callback.
#include <atomic>

#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "watch_state.h"

namespace release_watch {

namespace {

std::atomic<DownloadRateCallback> g_callback{nullptr};
// The rate ports taken so far; unsigned, so that it wraps without harm.
std::atomic<unsigned> g_ratePortsTaken{0};

}  // namespace

namespace internal {

DownloadRateCallback registeredCallback() { return g_callback.load(std::memory_order_acquire); }

int takeRatePort() {
  // Downloads that fail pass over up to kRatePorts taken ports each: the
  // counter must come round, or a long-running host would run out of ports.
  const unsigned taken = g_ratePortsTaken.fetch_add(1);
  return kFirstRatePort + 1 + static_cast<int>(taken % kRatePorts);
}

std::mutex& hubClientUse() {
  static std::mutex mu;
  return mu;
}

}  // namespace internal

void registerDownloadRateCallback(DownloadRateCallback cb) {
  g_callback.store(cb, std::memory_order_release);
}

int openApp(const char* appId) {
  const std::string flag = flagFilePath(appId ? appId : "");
  if (!fileExists(flag)) return kAppMayStart;
  // An updater that was killed or crashed never removes its flag.
  if (flagIsStale(flag)) {
    Logger::Instance()->info("the updater of this flag no longer runs, filePath : " + flag);
    return kAppMayStart;
  }
  return kAppUpdatePending;
}

}  // namespace release_watch
