// The bytes that a server holds for its peers, counted against one
// server-wide limit (the budget, B) and per connection: frames being read,
// requests in service with the responses their methods build, answers not
// yet written, and what the server's pools keep for the next calls.
//
// Admission. A frame is admitted whole, or its body is not read at all: all
// the room that it and its call take at most (its bytes, a compressed
// body's inflated bytes, its message, the response its method builds and
// the buffers of its answer, and a call's fixed cost) is taken at once,
// before its body is read (frame_reader.h). Nothing more is taken while its
// bytes arrive or while its call runs; bytes found to exist beyond what was
// foreseen (a request larger once parsed than on the wire, an answer larger
// than its request, or compressed where its room holds it only as it is)
// are taken as rule 5 says, or refused by their caller. A
// frame that does not fit waits, and its connection is not read on
// meanwhile: at most one frame of a connection waits.
//
// The budget has three parts:
// - the small part (S = B/8), for frames of connections that hold at most
//   B/32 with them, so that small calls pass beside large ones;
// - the priority part (P = B/2), for one connection at a time, the holder:
//   without it, peers that send several calls before they read any answer
//   could each hold part of the budget and wait for the rest;
// - the general part (G, the rest, 3B/8), in which the pools keep at most
//   B/4 while nobody waits.
// The rules:
// 1. Frames are admitted in the order they ask: a frame takes from G (the
//    holder's from P first, then G) only when no waiting frame of another
//    connection that could go on is ahead of it, the holder's being the
//    first. A small frame may take from S past waiting frames.
// 2. A connection holds at most B/2, beyond one frame that it asks for while
//    holding nothing. A frame that waits for its own connection's bytes to
//    go back (over its B/2) is not in anyone's way: the next waiter is first.
// 3. The holder is the first waiter when there is none. It keeps the
//    priority while it waits, reads a frame or has answers unwritten, and
//    gives it up as soon as the frame it waits for can no longer go on: it
//    waits for its own connection's bytes (rule 2), whether it asked for
//    more than its connection may hold beside them, or its connection's
//    bytes grew while it waited (TakeGrown, TakeAnyway: a request larger
//    once parsed, an answer larger than foreseen). While another
//    connection that could go on waits, the holder loses the priority once
//    its term is over: the term runs from the first review (ReviewPriority)
//    that found another connection waiting so, and ends a set time later (a
//    holder that keeps sending). Past its term, a holder whose frame waits
//    keeps it only while that frame is the first in line, in the order
//    frames asked: not for a frame that it asked for after another
//    connection's began to wait. A holder that does not wait also loses it
//    once it has moved no byte for a while (its peer is silent: the stale
//    time).
// 4. A frame larger than G and P together is admitted for the holder when G
//    and P hold nothing (the pools give up what they keep when a frame waits).
// 5. Growth (TakeGrown: bytes found beyond what a call was admitted for) is
//    taken as a frame of its size asking at that moment would be admitted
//    by rules 1 and 2 (from P too while nobody holds it), never by rule 4,
//    never past the budget and never by waiting: where that takes nothing,
//    its caller refuses what the bytes are for.
// 6. The pools keep bytes only in G, only while no frame waits, and give up
//    what they keep when a frame waits that does not fit (TakeForPool, the
//    squeeze). TakeAnyway takes only bytes that exist already beyond a
//    call's room and that nothing can refuse any more: what a buffer or
//    message that a pool kept (and gave back just before) holds beyond the
//    room of the call it is handed to, and an answer built larger than its
//    room (a pool's buffer larger than asked, a message that would not
//    gather).
//
// Why the first waiting frame that could go on, W, is admitted within a
// bound that no other connection's frames can stretch by passing it:
// - No frame holds room while it waits for room: its room is taken whole,
//   at once, when it is admitted (Admit, WaitToAdmit), and growth never
//   waits (rule 5). StopWaiting drops a waiter that took nothing.
// - What is held goes back within a bounded time, unless a service method
//   never ends: an admitted frame arrives whole within the frame time-out or
//   its connection closes; a call, with its growth, ends with its method;
//   an answer is written whole within the frame time-out of reaching the
//   head of its connection's queue while W waits, or its connection
//   closes; the pools give up what they keep (rule 6).
// - Nothing of another connection enters G or P ahead of W but the
//   holder's: not a frame (rule 1), not growth (rule 5), not the pools
//   (rule 6); frames and growth that pass W take from S alone, which W
//   needs only when it is small, and which goes back as the rest does.
// - The holder, when it is not W, gives the priority up within a bound
//   (rule 3): once it is done, once its peer is silent for the stale time,
//   or at the latest at the end of its term, one review period after W
//   began to wait plus the term. A holder that waits itself keeps the
//   priority past its term only while its frame could go on and asked
//   before every other waiter that could: that frame is then W. At the
//   moment that it can no longer go on, whatever made it so, the priority
//   passes (every call that makes a connection's bytes grow while its frame
//   waits looks at once: WaitToAdmit, TakeGrown, TakeAnyway). The priority
//   then goes to W, the first waiter that could go on, and what the old
//   holder holds goes back as the rest does.
// - So W is admitted once G and P have room for it, at the latest when they
//   are empty (rule 4): within the holder's term and the time that what was
//   admitted before goes back. Only W's own connection can delay it more, by
//   the growth of its own calls (rule 2 then makes the next waiter first).
//   That time is not short where a peer reads slowly: its unwritten answers
//   go back one after another, each within the frame time-out of reaching
//   the head of its queue, so a peer that reads each answer just within it
//   keeps their room for up to its queued answers times the frame time-out
//   (at most 256 answers, and half the budget).
// pools_test.cc drives every call that takes or gives room at random and
// checks this, and the count, after each step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "pbrpc/clock.h"

namespace pbrpc {
namespace internal {

// What one connection holds of a budget, changed only through the budget:
// everything it holds, and of that what it holds for frames being read and
// for unwritten answers. Also the time of the connection's last progress (a
// byte read from or written to its peer), which the budget reads to pass
// the priority on.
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
  // Guarded by the budget's mu_: of held_, the bytes in the small part and
  // in the priority part, and whether a frame of the connection waits.
  size_t in_small_ = 0;
  size_t in_priority_ = 0;
  bool waiting_ = false;
};

class MemoryBudget {
 public:
  // What part of a share bytes belong to: frames being read, a call's (its
  // request and response), or unwritten answers.
  enum Part { kReading, kCall, kAnswer };

  explicit MemoryBudget(size_t limit);

  // Admits a frame of share: takes its cost (as part) when the rules at the
  // top of this file let it in now. False, with nothing taken, otherwise.
  bool Admit(size_t cost, BudgetShare* share, Part part);
  // share's frame waits for cost bytes (share waits for nothing else and
  // stays alive until then or StopWaiting). Once the rules let it in, its
  // bytes are taken for it (as part) and admitted runs, once, on the thread
  // of a later Give (or at once): it then holds them. Keep it short: it
  // should only post work.
  void WaitToAdmit(size_t cost, BudgetShare* share, Part part, std::function<void()> admitted);
  // share's connection closes: its frame waits no more (its admitted never
  // runs), and it gives up the priority.
  void StopWaiting(BudgetShare* share);

  // Takes n bytes that exist already, beyond what share was admitted for
  // (a request larger once parsed, an answer larger than its room), as
  // rule 5 says. False, with nothing taken, otherwise: the caller refuses
  // what they are for. Where share's frame waits and can no longer go on
  // with them, share passes the priority on (rule 3).
  bool TakeGrown(size_t n, BudgetShare* share, Part part);
  // Takes n bytes whatever the limit: bytes that exist already beyond
  // share's room (rule 6). As TakeGrown, for the priority.
  void TakeAnyway(size_t n, BudgetShare* share, Part part);
  // Gives back n bytes of share's part.
  void Give(size_t n, BudgetShare* share, Part part);
  // n of share's bytes move from one part to another.
  void Move(size_t n, BudgetShare* share, Part from, Part to);

  // A pool keeps n bytes for the next calls: true when they fit in G and
  // the pools' quarter of the budget, and no frame waits.
  bool TakeForPool(size_t n);
  // A pool handed out or freed n bytes it kept.
  void GiveFromPool(size_t n);
  // Empties the pools; run (with no lock held) when a frame does not fit
  // while the pools keep some.
  void SetSqueeze(std::function<void()> squeeze) { squeeze_ = std::move(squeeze); }

  // A waiter's review, now and then while a frame waits: while another
  // connection that could go on waits, the holder passes the priority on to
  // the first such connection when it does not wait itself and has moved
  // no byte since now - stale, or when its term is over (term has passed
  // since the first review that found another connection waiting so) and
  // it does not wait for the first frame in line (rule 3).
  void ReviewPriority(Clock::TimePoint now, Clock::Duration stale, Clock::Duration term);

  // What each part holds (the pools' bytes among G's) and who holds the
  // priority (null: nobody), at one moment; for tests of the rules.
  struct Parts {
    size_t everyone = 0;
    size_t small = 0;
    size_t priority = 0;
    const BudgetShare* holder = nullptr;
  };
  Parts parts();

  size_t limit() const { return limit_; }
  // Everything held, the pools' bytes among them.
  size_t used();
  size_t pooled() const { return pooled_.load(); }
  // A frame waits for room.
  bool AnyoneWaits();

 private:
  struct Waiter {
    size_t cost;
    BudgetShare* share;
    Part part;
    std::function<void()> admitted;
  };
  // Where n bytes for share come from: G, S, P.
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
  // With mu_ held: whether cost bytes of share fit its parts now (rules 1
  // and 2), and from where; first: no waiter of another connection that
  // could go on is ahead of it; priority: it may take from P.
  bool PlanInPartsLocked(size_t cost, const BudgetShare* share, bool first, bool priority,
                         Plan* plan) const;
  // With mu_ held: whether a frame of cost bytes of share may be admitted
  // now (rules 1, 2 and 4), and from where.
  bool PlanAdmitLocked(size_t cost, const BudgetShare* share, bool first, Plan* plan) const;
  // With mu_ held: takes what plan says for share.
  void TakeLocked(const Plan& plan, BudgetShare* share, Part part);
  // Takes for share what plan_locked (bool(Plan*), run with mu_ held) plans,
  // when it plans anything; where it does not while the pools keep bytes,
  // they give them up and it plans once more. False, with nothing taken,
  // when it still does not.
  template <typename PlanLocked>
  bool TakeOrSqueeze(BudgetShare* share, Part part, PlanLocked plan_locked);
  // With mu_ held: w's connection can take its frame (rule 2).
  bool CanGoOnLocked(const Waiter& w) const;
  // With mu_ held: a waiter of a connection other than except could go on.
  bool AnyoneFirstLocked(const BudgetShare* except = nullptr) const;
  // With mu_ held: no waiter of another connection that could go on is
  // ahead of share's next bytes (it is the holder, or none waits).
  bool FirstLocked(const BudgetShare* share) const;
  // The counter of a part other than kCall.
  static std::atomic<size_t>& PartOf(BudgetShare* share, Part part);
  // With mu_ held: the holder gives up the priority when it reads no frame,
  // has no unwritten answers and waits for nothing, and when the frame it
  // waits for can no longer go on (rule 3).
  void MaybeReleasePriorityLocked(BudgetShare* share);
  // With mu_ held: share's bytes grew. Where its frame waits, that frame
  // may no longer go on: the priority passes on if it held it, and the
  // frames behind it may be first now (into wake).
  void GrewLocked(BudgetShare* share, std::vector<std::function<void()>>* wake);
  // With mu_ held: share (null: nobody) gives up the priority; what it
  // holds in P moves to G, where that has room. The priority goes to the
  // first waiter other than share that can go on, if any.
  void PassPriorityLocked(BudgetShare* share);
  // With mu_ held: admits the waiters that the rules let in, into wake.
  void AdmitWaitersLocked(std::vector<std::function<void()>>* wake);
  // Runs the pools' squeeze when a frame waits that does not fit while
  // they keep bytes; with no lock held.
  void SqueezeIfBlocked();

  const size_t limit_;
  const size_t small_;           // a connection holding no more is small
  const size_t small_part_;      // S
  const size_t priority_part_;   // P
  const size_t per_connection_;  // what one connection may hold
  const size_t everyone_part_;   // G
  const size_t pool_limit_;      // what the pools may keep

  std::mutex mu_;             // guards what follows and BudgetShare's guarded fields; held alone
  size_t everyone_used_ = 0;  // the pools' bytes among them
  size_t small_used_ = 0;
  size_t priority_used_ = 0;
  BudgetShare* priority_ = nullptr;
  // The holder's term runs: since contested_since_, reviews have found
  // another connection waiting that could go on.
  bool contested_ = false;
  Clock::TimePoint contested_since_;
  std::vector<Waiter> waiters_;  // in the order they asked
  std::atomic<size_t> pooled_{0};
  std::function<void()> squeeze_;
};

// Bytes of a budget held for something that may move between threads (a
// large frame's buffer, a frame's room granted while its connection may
// close): given back when it goes, unless passed on first.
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
  // The bytes are someone else's from here.
  size_t Take() { return std::exchange(bytes, size_t(0)); }
};

}  // namespace internal
}  // namespace pbrpc
