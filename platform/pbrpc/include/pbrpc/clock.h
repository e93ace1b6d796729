// The library's clock: the timer service (TimeoutManager), the time-outs of
// calls and the server's frame time-out read time through it, so that a test
// can replace it with a FakeClock and run minutes of heartbeats and
// time-outs in milliseconds. Without a test clock it is the system's steady
// clock.
//
// Threads: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "pbrpc_export.h"

namespace pbrpc {

class PBRPC_EXPORT Clock {
 public:
  typedef std::chrono::steady_clock::duration Duration;
  typedef std::chrono::steady_clock::time_point TimePoint;

  virtual ~Clock();

  virtual TimePoint Now() const = 0;
  // Waits on cv, with lock held on entry and on return, until pred() holds
  // or deadline has passed on this clock. Returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& pred) = 0;
};

// The library's clock.
PBRPC_EXPORT Clock& GetClock();

// Installs clock (not owned; it must outlive its use), or the system clock
// again for nullptr. For tests: install before the code under test starts
// its timers and calls, and restore after they ended.
PBRPC_EXPORT void SetClock(Clock* clock);

// A clock whose time moves only when the test advances it. Waiters wake
// when the time they wait for is reached, and on their condition as usual;
// a waiter looks at the fake time every millisecond of real time, which
// keeps this clock out of the waiters' lock order.
class PBRPC_EXPORT FakeClock : public Clock {
 public:
  // Starts at the system clock's present time.
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override;

  // Moves the time on by d.
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClock(clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace pbrpc
