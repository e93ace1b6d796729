// The system clock and the fake clock of tests.
#include "pbrpc/clock.h"

#include <atomic>

namespace pbrpc {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
};

SystemClock& TheSystemClock() {
  // Never destroyed, so code that runs during static destruction still gets a working clock.
  static SystemClock* const clock = new SystemClock;  // used until the process ends
  return *clock;
}

// Null selects the system clock. The acquire load pairs with SetClock's release store, so a clock
// is fully built before another thread uses it.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

// The clock is not owned; null restores the system clock.
void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

FakeClock::FakeClock() : now_(std::chrono::steady_clock::now()) {}
FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& pred) {
  // Fake time does not wake waiters, so this polls pred every real millisecond until Advance moves
  // now_ to the deadline; wait_for lets go of the caller's lock meanwhile.
  for (;;) {
    if (pred()) return true;
    // pred is checked once more at the deadline, so a condition met at that moment still counts.
    if (Now() >= deadline) return pred();
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

}  // namespace pbrpc
