// Repeating and one-shot timers, run on the manager's own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "pbrpc/closure.h"
#include "pbrpc_export.h"

namespace pbrpc {

namespace internal {
struct TimerState;
}

// Every run of every closure happens on the manager's one thread, one at a
// time, so a closure that blocks delays the others.
class PBRPC_EXPORT TimeoutManager {
 public:
  enum Type {
    TIMEOUT = 0,  // the period elapsed
    ERASED = 1,   // the timer was erased: last run, release only
    CLEARED = 2,  // the manager is going away: last run, release only
  };
  typedef ExtClosure<void(uint64_t id, Type type)> Callback;

  TimeoutManager();
  // Ends every timer: each permanent closure runs once more with CLEARED and
  // is deleted. Waits for a closure that is running, unless called from the
  // manager's own thread (from inside a closure), in which case the thread
  // finishes that work after the destructor returned.
  ~TimeoutManager();
  TimeoutManager(const TimeoutManager&) = delete;
  TimeoutManager& operator=(const TimeoutManager&) = delete;

  // Runs callback once after ms milliseconds. Returns the timer's id (never 0).
  // The manager owns a permanent callback and deletes it after its last run.
  uint64_t add(int64_t ms, Callback* callback);
  // Runs callback with TIMEOUT every ms milliseconds until the timer is
  // erased. callback must be permanent (NewPermanentExtClosure); returns 0
  // and deletes it otherwise.
  uint64_t add_repeating(int64_t ms, Callback* callback);
  // Ends a timer: its closure runs once more with ERASED on the manager's
  // thread and is deleted. Never waits for a closure that is running, so it
  // may be called from inside the timer's own closure. False when no such
  // timer exists (already ended).
  bool erase(uint64_t id);
  // Ends every timer as erase() does.
  void clear();

 private:
  std::shared_ptr<internal::TimerState> state_;
};

}  // namespace pbrpc
