/*
 * Lets a caller wait for its call's answer and hands each pending call to one completer. A
 * blocking caller may spin briefly in PollForAnswer, then sleeps in WaitFinished until Wake marks
 * it finished. An outcome that arrives while the request is held is kept by DeferWhileRequestHeld
 * and returned by ReleaseRequest. The table gives each call to the first Claim or Close that finds
 * it.
 */
#include "pending_calls.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "pbrpc/clock.h"
#include "pbrpc/common.h"

namespace pbrpc {
namespace internal {

namespace {

std::atomic<uint64_t> g_next_call_id{1};

// A blocking caller polls for its answer this long before it sleeps. Only a
// few callers poll at a time, so many blocked threads cannot starve the I/O
// threads.
constexpr auto kBlockingPoll = std::chrono::microseconds(100);
std::atomic<int> g_polling_callers{0};

int MaxPollingCallers() {
  static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return n;
}

}  // namespace

uint64_t NextCallId() { return g_next_call_id.fetch_add(1, std::memory_order_relaxed); }

void PendingCall::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  // Stored after finished_ is set, so a poller that sees it knows WaitFinished will not block.
  answered_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void PendingCall::PollForAnswer() const {
  // fetch_add returns the earlier count: with 16 hardware threads the limit is 4, so a fifth
  // caller undoes its increment and returns at once to sleep instead.
  if (g_polling_callers.fetch_add(1, std::memory_order_relaxed) >= MaxPollingCallers()) {
    g_polling_callers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kBlockingPoll;
  for (unsigned i = 1; !answered_.load(std::memory_order_acquire); ++i) {
    // The clock is read only every 16th spin to keep the loop cheap.
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  g_polling_callers.fetch_sub(1, std::memory_order_relaxed);
}

bool PendingCall::WaitFinished(DeadlineQueue::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return GetClock().WaitUntil(lock, cv_, deadline, [&] { return finished_; });
}

void PendingCall::WaitFinished() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
}

bool PendingCall::DeferWhileRequestHeld(int code, const std::string& text) {
  if (!holds_request_.load()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again under mu_: ReleaseRequest may have cleared it since the unlocked read. Only the
  // first deferred outcome is kept.
  if (!holds_request_.load()) return false;
  if (!deferred_) {
    deferred_ = true;
    deferred_code_ = code;
    deferred_text_ = text;
  }
  return true;
}

bool PendingCall::ReleaseRequest(int* code, std::string* text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared under mu_, so any outcome deferred after its locked check is returned here.
  holds_request_ = false;
  if (!deferred_) return false;
  *code = deferred_code_;
  *text = std::move(deferred_text_);
  return true;
}

bool PendingCalls::Claim(uint64_t id, std::shared_ptr<PendingCall>* call) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  *call = std::move(it->second);
  calls_.erase(it);
  return true;
}

std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> PendingCalls::Close(
    int code, const std::string& reason) {
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> left;
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) {
    closed_ = true;
    // A code of 0 becomes RPC_ERROR_CONNECTION_CLOSED. A later Close keeps the first code and
    // reason.
    close_code_ = code ? code : RPC_ERROR_CONNECTION_CLOSED;
    close_reason_ = reason;
  }
  left.swap(calls_);
  return left;
}

}  // namespace internal
}  // namespace pbrpc
