// The process's clock: every pause, poll interval and periodic timer of the
// release watcher, the updater, the desktop and the data manager reads time
// through it, so that tests can replace it with a FakeClock and run minutes
// of pauses in milliseconds.
//
// Production code calls dvcommon::clock() (the system's steady clock unless a
// test installed another) and never std::this_thread::sleep_for or
// steady_clock::now directly for intervals that a test must control. Qt code
// with a periodic timer uses dvcommon::ClockTimer (ClockTimer.h).
//
// Threads: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "DvCommon_export.h"

namespace dvcommon {

class DVCOMMON_EXPORT Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock();

  virtual TimePoint now() const = 0;
  // Blocks the calling thread for d (returns at once when d <= 0).
  virtual void sleepFor(Duration d) = 0;
  // Waits on cv, with lock held on entry and on return, until pred() holds
  // or the deadline has passed on this clock. Returns pred().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& pred) = 0;

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) {
    return waitUntil(lock, cv, now() + d, pred);
  }
};

// The process's clock.
DVCOMMON_EXPORT Clock& clock();

// Installs c as the process's clock (not owned; it must outlive its use),
// or the system clock again for nullptr. For tests: install before the code
// under test starts its threads and restore after they ended.
DVCOMMON_EXPORT void setClock(Clock* c);

// A clock whose time moves only when the test advances it. Sleepers and
// waiters wake when the time they wait for is reached; waiters also wake on
// their condition as usual.
class DVCOMMON_EXPORT FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint now() const override;
  void sleepFor(Duration d) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override;

  // Moves the time on by d, wakes every sleeper whose time has come and runs
  // the advance listeners (ClockTimer) on the calling thread.
  void advance(Duration d);

  // Threads now blocked in sleepFor or waitUntil on this clock whose time has
  // not come yet (a sleeper that an advance has woken no longer counts, even
  // before its thread runs). A test waits for this to reach n before it
  // advances, so that the thread under test has reached its pause.
  int blockedThreads() const;
  // Waits (real time, up to `limit`) until blockedThreads() >= n. The
  // caller names the bound: a test's wait for an event has one that a slow
  // machine never reaches.
  bool waitForBlocked(int n, std::chrono::milliseconds limit) const;

  // Called with the new time after every advance, on the advancing thread.
  // Returns an id for removeListener.
  int addListener(std::function<void(TimePoint)> listener);
  void removeListener(int id);

 private:
  int blockedLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  // Deadlines of the threads blocked on this clock.
  std::multiset<TimePoint> blocked_;
  int next_listener_ = 1;
  std::vector<std::pair<int, std::function<void(TimePoint)>>> listeners_;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { setClock(c); }
  ~ScopedClock() { setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace dvcommon
