// Gives the memory that a client's or server's pools keep back to the
// system once nothing large has gone through them for a while: pools keep
// large buffers and messages so that a stream of large calls does not pay
// for fresh pages on every call, and the allocator keeps what was freed,
// but a burst that is over should not stay resident.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace pbrpc {
namespace internal {

class IdleRelease {
 public:
  // Items at least this large arm the check when they come back to a pool
  // (kept there, or freed).
  static constexpr size_t kLargeItem = 64 * 1024;
  // The pools are emptied after this long without a large item kept.
  static constexpr std::chrono::milliseconds kIdle{2000};

  // schedule(delay) makes Check() run once after delay (on the owner's
  // deadline thread); release() empties the pools and returns free memory
  // to the system.
  IdleRelease(std::function<void(std::chrono::milliseconds)> schedule,
              std::function<void()> release)
      : schedule_(std::move(schedule)), release_(std::move(release)) {}

  // An item of this many bytes came back to a pool. Any thread; no lock.
  void NoteReturned(size_t bytes) {
    if (bytes < kLargeItem) return;
    uses_.fetch_add(1, std::memory_order_relaxed);
    if (armed_.load(std::memory_order_relaxed) || armed_.exchange(true)) return;
    seen_.store(uses_.load());
    schedule_(kIdle);
  }

  // The delay passed: empties the pools when no large item came back since
  // the check was armed, else waits another delay.
  void Check() {
    const uint64_t uses = uses_.load();
    if (uses != seen_.load()) {
      seen_.store(uses);
      schedule_(kIdle);
      return;
    }
    armed_.store(false);  // first: an item that comes back meanwhile arms anew
    release_();
  }

 private:
  std::function<void(std::chrono::milliseconds)> schedule_;
  std::function<void()> release_;
  std::atomic<uint64_t> uses_{0};
  std::atomic<uint64_t> seen_{0};
  std::atomic<bool> armed_{false};
};

}  // namespace internal
}  // namespace pbrpc
