// Waiting in tests: a condition polled until it holds or a real-time limit
// passes, and the time elapsed since a point. Header only, free of Qt and of
// GoogleTest; GUI tests poll with a pause that runs the event loop (gui.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace testsupport {

using SteadyClock = std::chrono::steady_clock;

// How long a test waits for something that is to happen: a bound that only
// a fault reaches, never a slow machine (a sanitizer build beside other
// builds and test runs). Every wait for an event has it, so that a test
// fails on a wait only when the event does not come. A wait that checks
// that something does not happen, or has not happened yet, names a short
// bound of its own.
inline constexpr int kEventWaitMs = 120 * 1000;
inline constexpr std::chrono::milliseconds kEventWait{kEventWaitMs};

// Whole milliseconds from t0 to now.
inline int64_t MillisSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

// Calls pred, then pause(), until pred holds or timeout_ms passed. Returns
// the last value of pred, which is asked once more at the limit, so a
// condition that came true during the last pause still counts.
template <typename Pred, typename Pause>
bool PollUntil(Pred pred, int timeout_ms, Pause pause) {
  const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (SteadyClock::now() >= until) return pred();
    pause();
  }
  return true;
}

// The same, sleeping poll_ms between checks.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = kEventWaitMs, int poll_ms = 5) {
  return PollUntil(pred, timeout_ms,
                   [poll_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms)); });
}

}  // namespace testsupport
