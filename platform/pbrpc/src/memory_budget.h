// The bytes that a server holds for its peers, counted against one
// server-wide limit (the budget) and per connection: frames read and not yet
// parsed, requests in service with the responses their methods build,
// answers not yet written, and what the server's pools keep for the next
// calls. A connection whose next bytes do not fit is not read on until they
// do; it waits holding only what it holds already.
//
// The budget (B) has three parts:
// - the small callers' eighth (B/8), for connections that hold at most
//   B/32 with what they take (a frame is judged by what its whole call will
//   take, not by its first bytes), so that large peers never hold up the
//   small calls of everyone else;
// - the priority half (B/2), for one connection at a time, the priority
//   holder, so that it can always go on: without it, peers that send
//   several large calls before they read any answer (or many large frames
//   arriving at once) could each hold part of the budget and wait for the
//   rest for ever. The oldest waiter that could use it gets the priority
//   when it is free, and keeps it until it holds neither a frame under way
//   nor unwritten answers (or closes); a holder that has moved no byte for
//   a while (its peer sends nothing), while another connection waits,
//   loses it to that one;
// - the rest, for everyone, taken first.
// A connection holds at most half the budget, beyond one request that it
// takes while holding nothing else, and a request larger than the budget
// still passes alone: when its connection holds nothing else and the server
// nothing but what it took. Answers are never held back once built: the
// response a method is handed counts from then on (until its method is
// done, as large as its request, or as the method's last response where
// that was smaller, with the buffers that will serialise and compress it),
// and an answer for which no room is left is refused with an error instead
// (it is not sent).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pbrpc/clock.h"

namespace pbrpc {
namespace internal {

// What one connection holds of a budget, changed only through the budget:
// everything it holds, and of that what its reader holds for frames under
// way and its unwritten answers. Also the time of the connection's last
// progress (a byte read from or written to its peer), which the budget
// reads to pass the priority on.
class BudgetShare {
 public:
  size_t held() const { return held_.load(); }
  size_t reading() const { return reading_.load(); }
  size_t answers() const { return answers_.load(); }

  // The connection read or wrote bytes at now. Any thread.
  void NoteProgress(Clock::TimePoint now) {
    progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::TimePoint last_progress() const {
    return Clock::TimePoint(Clock::Duration(progress_.load(std::memory_order_relaxed)));
  }

 private:
  friend class MemoryBudget;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> reading_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<Clock::Duration::rep> progress_{0};
  // Guarded by the budget's mu_: of held_, the bytes in the small callers'
  // part and in the priority part, and whether the connection waits.
  size_t in_small_ = 0;
  size_t in_priority_ = 0;
  bool waiting_ = false;
};

class MemoryBudget {
 public:
  // What part of a share bytes belong to: the reader's (frames under way),
  // a call's (its request and response), or unwritten answers.
  enum Part { kReading, kCall, kAnswer };

  explicit MemoryBudget(size_t limit);

  // Takes n bytes for share when they fit (see the top of this file).
  // whole: what the frame or call they are for takes in all from here (at
  // least n), which tells whether share is a small caller; alone: share
  // holds nothing but what that frame took already, so that the
  // per-connection limit does not apply.
  bool Take(size_t n, BudgetShare* share, Part part, bool alone, size_t whole);
  // Takes n bytes whatever the limit: bytes that exist already (moved out
  // of a pool) or that the server cannot refuse (a small error answer).
  void TakeAnyway(size_t n, BudgetShare* share, Part part);
  // Takes n bytes for an answer unless they fit neither the part for
  // everyone nor the priority part (nor, for a small caller, its part),
  // while anything but share's own bytes is held.
  bool TakeForAnswer(size_t n, BudgetShare* share);
  // Gives back n bytes of share's part.
  void Give(size_t n, BudgetShare* share, Part part);
  // n of share's bytes move from one part to another.
  void Move(size_t n, BudgetShare* share, Part from, Part to);

  // A pool keeps n bytes for the next calls: true when they fit in the
  // part for everyone and the pools' quarter of the budget, and nobody
  // waits.
  bool TakeForPool(size_t n);
  // A pool handed out or freed n bytes it kept.
  void GiveFromPool(size_t n);
  // Empties the pools; run (with no lock held) when bytes do not fit while
  // the pools keep some.
  void SetSqueeze(std::function<void()> squeeze) { squeeze_ = std::move(squeeze); }

  // Runs resume once, on the thread of a later Give (or at once), when n
  // bytes may be taken for share (as Take), which must stay alive until
  // then or StopWaiting. Keep it short: it should only post work.
  void WaitForRoom(size_t n, BudgetShare* share, bool alone, size_t whole,
                   std::function<void()> resume);
  // share's connection closes: it waits no more, and gives up the priority.
  void StopWaiting(BudgetShare* share);
  // A waiter's review: when the priority holder has moved no byte since
  // now - stale (and does not wait for room itself) while a connection that
  // could use the priority waits, the oldest such connection takes it over.
  void ReviewPriority(Clock::TimePoint now, Clock::Duration stale);

  size_t limit() const { return limit_; }
  size_t used();
  size_t pooled() const { return pooled_.load(); }
  // The bytes of one step of the reading of a large frame: what a fresh
  // buffer takes ahead of the bytes that came.
  size_t read_step() const { return read_step_; }

 private:
  struct Waiter {
    size_t need;
    size_t whole;
    BudgetShare* share;
    bool alone;
    std::function<void()> resume;
  };

  // Where n bytes for share come from: the part for everyone, the small
  // callers' part, the priority part.
  struct Plan {
    size_t everyone = 0;
    size_t small = 0;
    size_t priority = 0;
  };
  // With mu_ held: the room left in each part.
  struct Room {
    size_t everyone = 0;
    size_t small = 0;
    size_t priority = 0;
  };
  Room FreeLocked() const;
  // With mu_ held: whether n bytes for share fit now, and where from.
  bool PlanLocked(size_t n, const BudgetShare* share, bool alone, size_t whole, Plan* plan) const;
  // With mu_ held: takes n for share when it fits, and says so.
  bool TakeLocked(size_t n, BudgetShare* share, Part part, bool alone, size_t whole);
  bool Eligible(const Waiter& w) const;
  // The counter of a part other than kCall.
  static std::atomic<size_t>& PartOf(BudgetShare* share, Part part);
  // With mu_ held: after share's bytes went down or it took what it waited
  // for, it gives up the priority when it holds no frame under way and no
  // unwritten answers and waits for nothing.
  void MaybeReleasePriorityLocked(BudgetShare* share);
  // With mu_ held: share (null: nobody) gives up the priority; what it
  // holds in the priority part moves to the part for everyone, where that
  // has room. The priority goes to the oldest eligible waiter other than
  // share, if any.
  void PassPriorityLocked(BudgetShare* share);
  // With mu_ held: takes the waiters that fit out of the list, into wake.
  void CollectFittingLocked(std::vector<std::function<void()>>* wake);

  const size_t limit_;
  const size_t small_;           // a connection holding no more is a small caller
  const size_t small_part_;      // the small callers' own part
  const size_t priority_part_;   // the priority holder's own part
  const size_t per_connection_;  // what one connection may hold
  const size_t everyone_part_;   // the part for everyone
  const size_t pool_limit_;      // what the pools may keep
  const size_t read_step_;

  std::mutex mu_;             // guards what follows and BudgetShare's guarded fields; held alone
  size_t everyone_used_ = 0;  // the pools' bytes among them
  size_t small_used_ = 0;
  size_t priority_used_ = 0;
  BudgetShare* priority_ = nullptr;
  std::vector<Waiter> waiters_;  // oldest first
  std::atomic<size_t> pooled_{0};
  std::function<void()> squeeze_;
};

// Bytes of a budget held for something that may move between threads (a
// large frame's buffer): given back when it goes, unless passed on first.
struct BudgetHold {
  MemoryBudget* budget = nullptr;
  BudgetShare* share = nullptr;
  size_t bytes = 0;
  MemoryBudget::Part part = MemoryBudget::kReading;

  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { Release(); }
  void Release() {
    if (budget && bytes) budget->Give(bytes, share, part);
    bytes = 0;
  }
};

}  // namespace internal
}  // namespace pbrpc
