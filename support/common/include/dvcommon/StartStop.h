// The start/stop state of a library whose start makes one object (a session,
// a registry, an engine) that every other call uses: starts and stops are
// serialised by one lock, and the object is published through a pointer that
// callers copy under a short lock of its own, so a stop never pulls the
// object away from a call that is still running with it.
// Header only and free of Qt.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace dvcommon {

// Ptr is a shared pointer type (std::shared_ptr<T> or boost::shared_ptr<T>).
//
// Lock order: startStopLock() before the pointer's own lock; the pointer's
// lock is held only to copy or swap the pointer, never across a call.
template <class Ptr>
class StartStopState {
 public:
  StartStopState() = default;
  StartStopState(const StartStopState&) = delete;
  StartStopState& operator=(const StartStopState&) = delete;

  // Held for the whole of each start and stop.
  std::unique_lock<std::mutex> startStopLock() { return std::unique_lock<std::mutex>(start_mu_); }

  // The published object, or empty when not started. Any thread.
  Ptr current() const {
    std::shared_lock<std::shared_mutex> lock(ptr_mu_);
    return ptr_;
  }

  // Publishes next and returns what was published before (call with the
  // start/stop lock held).
  Ptr publish(Ptr next) {
    std::unique_lock<std::shared_mutex> lock(ptr_mu_);
    std::swap(ptr_, next);
    return next;
  }

  // Unpublishes and returns the object; callers that still hold it keep it.
  Ptr unpublish() { return publish(Ptr()); }

  // Runs f(ptr) with the pointer's read lock held, for the rare caller that
  // must make something from the object while no stop can swap it (keep f
  // short; it must not call back into the library).
  template <class F>
  auto withCurrent(F&& f) const {
    std::shared_lock<std::shared_mutex> lock(ptr_mu_);
    return f(ptr_);
  }

 private:
  std::mutex start_mu_;
  mutable std::shared_mutex ptr_mu_;
  Ptr ptr_;
};

}  // namespace dvcommon
