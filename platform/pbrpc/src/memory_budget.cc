#include "memory_budget.h"

#include <algorithm>

namespace pbrpc {
namespace internal {

namespace {

// A small caller holds at most a 32nd of the budget; the small callers'
// part is an eighth, the priority part a half, the pools' limit a quarter.
constexpr size_t kSmallCaller = 32;
constexpr size_t kSmallPart = 8;
constexpr size_t kPriorityPart = 2;
constexpr size_t kPools = 4;
constexpr size_t kLargestReadStep = 1u << 20;
constexpr size_t kSmallestReadStep = 64u << 10;

}  // namespace

MemoryBudget::MemoryBudget(size_t limit)
    : limit_(limit),
      small_(limit / kSmallCaller),
      small_part_(limit / kSmallPart),
      priority_part_(limit / kPriorityPart),
      per_connection_(limit / kPriorityPart),
      everyone_part_(limit - limit / kSmallPart - limit / kPriorityPart),
      pool_limit_(limit / kPools),
      read_step_(std::max(kSmallestReadStep, std::min(kLargestReadStep, limit / kSmallCaller))) {}

std::atomic<size_t>& MemoryBudget::PartOf(BudgetShare* share, Part part) {
  return part == kReading ? share->reading_ : share->answers_;
}

size_t MemoryBudget::used() {
  std::lock_guard<std::mutex> lock(mu_);
  return everyone_used_ + small_used_ + priority_used_;
}

MemoryBudget::Room MemoryBudget::FreeLocked() const {
  // Answers and bytes taken whatever the limit may go over the part for
  // everyone: that takes from the priority part, never from the small
  // callers'.
  const size_t over = everyone_used_ > everyone_part_ ? everyone_used_ - everyone_part_ : 0;
  Room room;
  room.everyone = everyone_part_ - std::min(everyone_part_, everyone_used_);
  room.small = small_part_ - std::min(small_part_, small_used_);
  room.priority = priority_part_ - std::min(priority_part_, priority_used_ + over);
  return room;
}

bool MemoryBudget::PlanLocked(size_t n, const BudgetShare* share, bool alone, size_t whole,
                              Plan* plan) const {
  const size_t used = everyone_used_ + small_used_ + priority_used_;
  const size_t held = share->held();
  *plan = Plan{n, 0, 0};
  // A request larger than the budget passes alone.
  if (alone && used == held) return true;
  const bool is_small = held + std::max(n, whole) <= small_;
  if (!alone && !is_small && held + n > per_connection_) return false;
  const Room room = FreeLocked();
  plan->everyone = std::min(n, room.everyone);
  size_t rest = n - plan->everyone;
  if (rest > 0 && is_small) {
    plan->small = std::min(rest, room.small);
    rest -= plan->small;
  }
  if (rest > 0 && share == priority_) {
    plan->priority = std::min(rest, room.priority);
    rest -= plan->priority;
  }
  return rest == 0;
}

bool MemoryBudget::TakeLocked(size_t n, BudgetShare* share, Part part, bool alone, size_t whole) {
  Plan plan;
  if (!PlanLocked(n, share, alone, whole, &plan)) return false;
  everyone_used_ += plan.everyone;
  small_used_ += plan.small;
  priority_used_ += plan.priority;
  share->in_small_ += plan.small;
  share->in_priority_ += plan.priority;
  share->held_.fetch_add(n);
  if (part != kCall) PartOf(share, part).fetch_add(n);
  return true;
}

bool MemoryBudget::Take(size_t n, BudgetShare* share, Part part, bool alone, size_t whole) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::function<void()>> wake;
    bool taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken = TakeLocked(n, share, part, alone, whole);
      if (taken && priority_ == share) {
        MaybeReleasePriorityLocked(share);
        CollectFittingLocked(&wake);
      }
    }
    for (auto& resume : wake) resume();
    // Calls need the room more than the pools: they give way once.
    if (taken || attempt > 0 || pooled_.load() == 0 || !squeeze_) return taken;
    squeeze_();
  }
}

void MemoryBudget::TakeAnyway(size_t n, BudgetShare* share, Part part) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  everyone_used_ += n;
  share->held_.fetch_add(n);
  if (part != kCall) PartOf(share, part).fetch_add(n);
}

bool MemoryBudget::TakeForAnswer(size_t n, BudgetShare* share) {
  if (n == 0) return true;
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The part for everyone, then the priority part (whoever holds the
      // priority), and the small callers' part for a small caller's answer.
      // Refused beyond that, unless the server holds nothing but this
      // connection's bytes.
      const Room room = FreeLocked();
      const size_t held = share->held();
      const size_t used = everyone_used_ + small_used_ + priority_used_;
      const size_t small = held + n <= small_ ? std::min(room.small, n) : 0;
      if (room.everyone + room.priority + small >= n || used == held) {
        const size_t from_small = n > room.everyone + room.priority ? small : 0;
        everyone_used_ += n - from_small;
        small_used_ += from_small;
        share->in_small_ += from_small;
        share->held_.fetch_add(n);
        share->answers_.fetch_add(n);
        return true;
      }
    }
    if (attempt > 0 || pooled_.load() == 0 || !squeeze_) return false;
    squeeze_();
  }
}

void MemoryBudget::Give(size_t n, BudgetShare* share, Part part) {
  if (n == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The parts of its own first, so that the small callers and the
    // priority holder get their room back soonest.
    const size_t priority = std::min(n, share->in_priority_);
    const size_t small = std::min(n - priority, share->in_small_);
    const size_t everyone = n - priority - small;
    share->in_priority_ -= priority;
    priority_used_ -= priority;
    share->in_small_ -= small;
    small_used_ -= small;
    everyone_used_ -= std::min(everyone, everyone_used_);
    if (part != kCall) PartOf(share, part).fetch_sub(n);
    share->held_.fetch_sub(n);
    if (priority_ == share) MaybeReleasePriorityLocked(share);
    CollectFittingLocked(&wake);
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
      CollectFittingLocked(&wake);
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
    CollectFittingLocked(&wake);
  }
  for (auto& resume : wake) resume();
}

bool MemoryBudget::Eligible(const Waiter& w) const {
  const size_t held = w.share->held();
  return w.alone || held + w.whole <= small_ || held + w.need <= per_connection_;
}

void MemoryBudget::PassPriorityLocked(BudgetShare* share) {
  if (share && priority_ == share) {
    const size_t moved = std::min(FreeLocked().everyone, share->in_priority_);
    share->in_priority_ -= moved;
    priority_used_ -= moved;
    everyone_used_ += moved;
  }
  priority_ = nullptr;
  for (const Waiter& w : waiters_) {
    if (w.share != share && Eligible(w)) {
      priority_ = w.share;
      return;
    }
  }
}

void MemoryBudget::MaybeReleasePriorityLocked(BudgetShare* share) {
  if (priority_ != share || share->waiting_ || share->reading() != 0 || share->answers() != 0) {
    return;
  }
  PassPriorityLocked(share);
}

void MemoryBudget::CollectFittingLocked(std::vector<std::function<void()>>* wake) {
  if (waiters_.empty()) return;
  if (!priority_) PassPriorityLocked(nullptr);
  for (size_t i = 0; i < waiters_.size();) {
    Waiter& w = waiters_[i];
    Plan plan;
    if (PlanLocked(w.need, w.share, w.alone, w.whole, &plan)) {
      w.share->waiting_ = false;
      wake->push_back(std::move(w.resume));
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void MemoryBudget::WaitForRoom(size_t n, BudgetShare* share, bool alone, size_t whole,
                               std::function<void()> resume) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(Waiter{n, whole, share, alone, std::move(resume)});
    share->waiting_ = true;
    // A holder that waits for more than its own limit allows could never
    // use the priority: the next waiter takes it.
    if (priority_ == share && !Eligible(waiters_.back())) PassPriorityLocked(share);
    // A Give between the caller's failed take and this wait found no
    // waiter: look again now.
    CollectFittingLocked(&wake);
  }
  for (auto& resume_one : wake) resume_one();
}

void MemoryBudget::StopWaiting(BudgetShare* share) {
  std::vector<std::function<void()>> dropped;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiters_.size();) {
      if (waiters_[i].share == share) {
        dropped.push_back(std::move(waiters_[i].resume));
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    share->waiting_ = false;
    if (priority_ == share) PassPriorityLocked(share);
    CollectFittingLocked(&wake);
  }
  // The dropped resumes go unrun: they only hold their connection.
  dropped.clear();
  for (auto& resume : wake) resume();
}

void MemoryBudget::ReviewPriority(Clock::TimePoint now, Clock::Duration stale) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    BudgetShare* holder = priority_;
    // A holder that waits for room itself moves no byte because others hold
    // the room, not because its peer stopped: it keeps the priority, which
    // would otherwise pass from waiter to waiter while each kept what it
    // took of the priority part, until none could go on.
    if (!holder || holder->waiting_ || now - holder->last_progress() < stale) return;
    const bool another = std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      return w.share != holder && Eligible(w);
    });
    if (!another) return;
    PassPriorityLocked(holder);
    CollectFittingLocked(&wake);
  }
  for (auto& resume : wake) resume();
}

}  // namespace internal
}  // namespace pbrpc
