#include "memory_budget.h"

#include <algorithm>

namespace pbrpc {
namespace internal {

namespace {

// A small connection holds at most a 32nd of the budget; the small part is
// an eighth, the priority part a half, the pools' limit a quarter.
constexpr size_t kSmallConnection = 32;
constexpr size_t kSmallPart = 8;
constexpr size_t kPriorityPart = 2;
constexpr size_t kPools = 4;

}  // namespace

MemoryBudget::MemoryBudget(size_t limit)
    : limit_(limit),
      small_(limit / kSmallConnection),
      small_part_(limit / kSmallPart),
      priority_part_(limit / kPriorityPart),
      per_connection_(limit / kPriorityPart),
      everyone_part_(limit - limit / kSmallPart - limit / kPriorityPart),
      pool_limit_(limit / kPools) {}

std::atomic<size_t>& MemoryBudget::PartOf(BudgetShare* share, Part part) {
  return part == kReading ? share->reading_ : share->answers_;
}

MemoryBudget::Parts MemoryBudget::parts() {
  std::lock_guard<std::mutex> lock(mu_);
  return Parts{everyone_used_, small_used_, priority_used_, priority_};
}

size_t MemoryBudget::used() {
  std::lock_guard<std::mutex> lock(mu_);
  return everyone_used_ + small_used_ + priority_used_;
}

bool MemoryBudget::AnyoneWaits() {
  std::lock_guard<std::mutex> lock(mu_);
  return !waiters_.empty();
}

MemoryBudget::Room MemoryBudget::FreeLocked() const {
  // Bytes taken whatever the limit, or a frame larger than G and P, may go
  // over G: that takes from P, never from S.
  const size_t over = everyone_used_ > everyone_part_ ? everyone_used_ - everyone_part_ : 0;
  Room room;
  room.everyone = everyone_part_ - std::min(everyone_part_, everyone_used_);
  room.small = small_part_ - std::min(small_part_, small_used_);
  room.priority = priority_part_ - std::min(priority_part_, priority_used_ + over);
  return room;
}

bool MemoryBudget::CanGoOnLocked(const Waiter& w) const {
  const size_t held = w.share->held();
  return held == 0 || held + w.cost <= per_connection_;
}

bool MemoryBudget::AnyoneFirstLocked(const BudgetShare* except) const {
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [&](const Waiter& w) { return w.share != except && CanGoOnLocked(w); });
}

bool MemoryBudget::FirstLocked(const BudgetShare* share) const {
  return share == priority_ || !AnyoneFirstLocked(share);
}

bool MemoryBudget::PlanInPartsLocked(size_t cost, const BudgetShare* share, bool first,
                                     bool priority, Plan* plan) const {
  const size_t held = share->held();
  if (held > 0 && held + cost > per_connection_) return false;
  const bool small = held + cost <= small_;
  if (!first && !small) return false;
  const Room room = FreeLocked();
  Plan p;
  size_t rest = cost;
  // The holder takes its own part first, so that it leaves G to the others
  // as far as it can.
  if (first && priority) {
    p.priority = std::min(rest, room.priority);
    rest -= p.priority;
  }
  if (first) {
    p.everyone = std::min(rest, room.everyone);
    rest -= p.everyone;
  }
  if (small) {
    p.small = std::min(rest, room.small);
    rest -= p.small;
  }
  if (rest != 0) return false;
  *plan = p;
  return true;
}

bool MemoryBudget::PlanAdmitLocked(size_t cost, const BudgetShare* share, bool first,
                                   Plan* plan) const {
  const bool holder = first && share == priority_;
  if (PlanInPartsLocked(cost, share, first, holder, plan)) return true;
  // A frame larger than G and P together: the holder's once they are empty
  // (rule 4).
  if (holder && cost > everyone_part_ + priority_part_ && everyone_used_ == 0 &&
      priority_used_ == 0) {
    *plan = Plan{cost, 0, 0};
    return true;
  }
  return false;
}

void MemoryBudget::TakeLocked(const Plan& plan, BudgetShare* share, Part part) {
  const size_t n = plan.everyone + plan.small + plan.priority;
  everyone_used_ += plan.everyone;
  small_used_ += plan.small;
  priority_used_ += plan.priority;
  share->in_small_ += plan.small;
  share->in_priority_ += plan.priority;
  share->held_.fetch_add(n);
  if (part != kCall) PartOf(share, part).fetch_add(n);
}

template <typename PlanLocked>
bool MemoryBudget::TakeOrSqueeze(BudgetShare* share, Part part, PlanLocked plan_locked) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::function<void()>> wake;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Plan plan;
      taken = plan_locked(&plan);
      if (taken) {
        TakeLocked(plan, share, part);
        GrewLocked(share, &wake);
      }
    }
    for (auto& resume : wake) resume();
    if (taken) return true;
    // Calls need the room more than the pools: they give way once.
    if (attempt > 0 || pooled_.load() == 0 || !squeeze_) return false;
    squeeze_();
  }
}

bool MemoryBudget::Admit(size_t cost, BudgetShare* share, Part part) {
  if (cost == 0) return true;
  return TakeOrSqueeze(share, part, [&](Plan* plan) {
    return PlanAdmitLocked(cost, share, FirstLocked(share), plan);
  });
}

void MemoryBudget::WaitToAdmit(size_t cost, BudgetShare* share, Part part,
                               std::function<void()> admitted) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(Waiter{cost, share, part, std::move(admitted)});
    share->waiting_ = true;
    // A holder that waits for its own bytes to go back cannot use the
    // priority: the next waiter takes it.
    MaybeReleasePriorityLocked(share);
    // A Give between the caller's failed Admit and this wait found no
    // waiter: look again now.
    AdmitWaitersLocked(&wake);
  }
  for (auto& resume : wake) resume();
  SqueezeIfBlocked();
}

void MemoryBudget::StopWaiting(BudgetShare* share) {
  std::vector<std::function<void()>> dropped;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiters_.size();) {
      if (waiters_[i].share == share) {
        dropped.push_back(std::move(waiters_[i].admitted));
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    share->waiting_ = false;
    if (priority_ == share) PassPriorityLocked(share);
    AdmitWaitersLocked(&wake);
  }
  // The dropped callbacks go unrun: nothing was taken for them.
  dropped.clear();
  for (auto& resume : wake) resume();
}

bool MemoryBudget::TakeGrown(size_t n, BudgetShare* share, Part part) {
  if (n == 0) return true;
  // As a frame of n bytes asking now would be admitted (rules 1 and 2),
  // with P while nobody holds it too, but not by rule 4: never past the
  // budget (rule 5).
  return TakeOrSqueeze(share, part, [&](Plan* plan) {
    const bool first = FirstLocked(share);
    const bool priority = priority_ == share || priority_ == nullptr;
    return PlanInPartsLocked(n, share, first, priority, plan);
  });
}

void MemoryBudget::TakeAnyway(size_t n, BudgetShare* share, Part part) {
  if (n == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TakeLocked(Plan{n, 0, 0}, share, part);
    GrewLocked(share, &wake);
  }
  for (auto& resume : wake) resume();
}

void MemoryBudget::GrewLocked(BudgetShare* share, std::vector<std::function<void()>>* wake) {
  if (!share->waiting_) return;
  MaybeReleasePriorityLocked(share);
  AdmitWaitersLocked(wake);
}

void MemoryBudget::Give(size_t n, BudgetShare* share, Part part) {
  if (n == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // What the share holds of G first, then of P, then of S: the bytes of a
    // share are not told apart by frame, so a connection that keeps small
    // frames coming would otherwise keep what it took of G and P earlier for
    // as long as it holds anything, where the first waiter needs them.
    const size_t in_everyone = share->held() - share->in_priority_ - share->in_small_;
    const size_t everyone = std::min(n, in_everyone);
    const size_t priority = std::min(n - everyone, share->in_priority_);
    const size_t small = n - everyone - priority;
    share->in_priority_ -= priority;
    priority_used_ -= priority;
    share->in_small_ -= small;
    small_used_ -= small;
    everyone_used_ -= std::min(everyone, everyone_used_);
    if (part != kCall) PartOf(share, part).fetch_sub(n);
    share->held_.fetch_sub(n);
    MaybeReleasePriorityLocked(share);
    AdmitWaitersLocked(&wake);
  }
  for (auto& resume : wake) resume();
}

void MemoryBudget::Move(size_t n, BudgetShare* share, Part from, Part to) {
  if (n == 0 || from == to) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (to != kCall) PartOf(share, to).fetch_add(n);
    if (from != kCall) PartOf(share, from).fetch_sub(n);
    if (priority_ == share) {
      MaybeReleasePriorityLocked(share);
      AdmitWaitersLocked(&wake);
    }
  }
  for (auto& resume : wake) resume();
}

bool MemoryBudget::TakeForPool(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiters_.empty() || pooled_.load() + n > pool_limit_ ||
      everyone_used_ + n > everyone_part_) {
    return false;
  }
  everyone_used_ += n;
  pooled_.fetch_add(n);
  return true;
}

void MemoryBudget::GiveFromPool(size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pooled_.fetch_sub(n);
    everyone_used_ -= std::min(n, everyone_used_);
    AdmitWaitersLocked(&wake);
  }
  for (auto& resume : wake) resume();
}

void MemoryBudget::SqueezeIfBlocked() {
  if (!squeeze_ || pooled_.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty()) return;
  }
  squeeze_();  // the pools give back through GiveFromPool, which admits
}

void MemoryBudget::PassPriorityLocked(BudgetShare* share) {
  contested_ = false;  // a new term
  if (share && priority_ == share) {
    const size_t moved = std::min(FreeLocked().everyone, share->in_priority_);
    share->in_priority_ -= moved;
    priority_used_ -= moved;
    everyone_used_ += moved;
  }
  priority_ = nullptr;
  for (const Waiter& w : waiters_) {
    if (w.share != share && CanGoOnLocked(w)) {
      priority_ = w.share;
      return;
    }
  }
}

void MemoryBudget::MaybeReleasePriorityLocked(BudgetShare* share) {
  if (priority_ != share) return;
  if (share->waiting_) {
    // Rule 3: the holder keeps the priority while it waits only while the
    // frame it waits for could go on. Once that frame waits for its own
    // connection's bytes (rule 2), whether it asked so or its connection's
    // calls grew since, the priority would only keep the others waiting.
    const bool can_go_on = std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      return w.share == share && CanGoOnLocked(w);
    });
    if (can_go_on) return;
  } else if (share->reading() != 0 || share->answers() != 0) {
    return;
  }
  PassPriorityLocked(share);
}

void MemoryBudget::AdmitWaitersLocked(std::vector<std::function<void()>>* wake) {
  if (waiters_.empty()) return;
  if (!priority_) PassPriorityLocked(nullptr);
  auto admit = [&](size_t i, const Plan& plan) {
    Waiter& w = waiters_[i];
    TakeLocked(plan, w.share, w.part);
    w.share->waiting_ = false;
    wake->push_back(std::move(w.admitted));
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // The holder's frame goes first.
  bool first = true;
  for (size_t i = 0; i < waiters_.size(); ++i) {
    const Waiter& w = waiters_[i];
    if (w.share != priority_ || !CanGoOnLocked(w)) continue;
    Plan plan;
    if (PlanAdmitLocked(w.cost, w.share, true, &plan)) {
      admit(i, plan);
    } else {
      first = false;
    }
    break;
  }
  // Then the others, in the order they asked; past the first that does not
  // fit, only small frames from S.
  for (size_t i = 0; i < waiters_.size();) {
    const Waiter& w = waiters_[i];
    if (w.share == priority_ || !CanGoOnLocked(w)) {
      ++i;
      continue;
    }
    Plan plan;
    if (PlanAdmitLocked(w.cost, w.share, first, &plan)) {
      admit(i, plan);
      continue;
    }
    first = false;
    ++i;
  }
}

void MemoryBudget::ReviewPriority(Clock::TimePoint now, Clock::Duration stale,
                                  Clock::Duration term) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    BudgetShare* holder = priority_;
    if (!holder) return;
    if (!AnyoneFirstLocked(holder)) {
      contested_ = false;
      return;
    }
    // The term runs from the first review that finds another connection
    // waiting that could go on.
    if (!contested_) {
      contested_ = true;
      contested_since_ = now;
    }
    const bool term_over = now - contested_since_ >= term;
    if (holder->waiting_) {
      // A holder that waits for room itself moves no byte because others
      // hold the room, not because its peer stopped; its frame could go on
      // (or it would have passed the priority on). While that frame is the
      // first in line, in the order frames asked, it keeps the priority
      // until it is admitted. A frame that it asked for after another
      // connection's began to wait (a holder that keeps sending, each frame
      // waiting for the room its earlier ones give back) goes first only
      // within the term.
      const auto first = std::find_if(waiters_.begin(), waiters_.end(),
                                      [&](const Waiter& w) { return CanGoOnLocked(w); });
      if (first->share == holder || !term_over) return;
    } else if (now - holder->last_progress() < stale && !term_over) {
      return;
    }
    PassPriorityLocked(holder);
    AdmitWaitersLocked(&wake);
  }
  for (auto& resume : wake) resume();
}

}  // namespace internal
}  // namespace pbrpc
