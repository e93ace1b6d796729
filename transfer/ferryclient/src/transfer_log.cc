#include "transfer_log.h"

#include <memory>
#include <mutex>

namespace ferryclient {
namespace detail {

namespace {

// The callback is replaced only at start; readers take a reference under the
// lock and call it outside, so a slow host callback blocks nobody.
std::mutex g_log_mu;
std::shared_ptr<const TransferLogCallback> g_log;

void Write(int priority, const std::string& text) {
  std::shared_ptr<const TransferLogCallback> log;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    log = g_log;
  }
  if (log) (*log)(priority, text);
}

}  // namespace

void SetLogCallback(const TransferLogCallback& log) {
  if (log.empty()) return;
  auto copy = std::make_shared<const TransferLogCallback>(log);
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log = std::move(copy);
}

void LogError(const std::string& text) { Write(TRANSFER_LOG_ERROR, text); }
void LogInfo(const std::string& text) { Write(TRANSFER_LOG_INFO, text); }
void LogDebug(const std::string& text) { Write(TRANSFER_LOG_DEBUG, text); }

}  // namespace detail
}  // namespace ferryclient
