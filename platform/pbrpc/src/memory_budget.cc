#include "memory_budget.h"

namespace pbrpc {
namespace internal {

bool MemoryBudget::Fits(size_t used, size_t n, bool request, const HeldAnswers* own) const {
  if (used == 0 || used + n <= limit_) return true;
  if (own && own->bytes() != 0) return false;
  return request ? requests_.load() == 0 : used == answers_.load();
}

bool MemoryBudget::Take(size_t n, bool request, const HeldAnswers* own) {
  size_t used = used_.load();
  do {
    if (!Fits(used, n, request, own)) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  if (request) requests_.fetch_add(1);
  return true;
}

void MemoryBudget::Give(size_t n) {
  if (n == 0) return;
  used_.fetch_sub(n);
  if (waiting_.load() > 0) WakeThoseThatFit();
}

void MemoryBudget::EndRequest() {
  requests_.fetch_sub(1);
  if (waiting_.load() > 0) WakeThoseThatFit();
}

void MemoryBudget::TakeForAnswer(size_t n, HeldAnswers* own) {
  if (n == 0) return;
  used_.fetch_add(n);
  answers_.fetch_add(n);
  own->bytes_.fetch_add(n);
}

void MemoryBudget::GiveAnswer(size_t n, HeldAnswers* own) {
  if (n == 0) return;
  // The connection's own count first: its waiter may pass alone once the
  // last of its answers is gone.
  own->bytes_.fetch_sub(n);
  answers_.fetch_sub(n);
  used_.fetch_sub(n);
  if (waiting_.load() > 0) WakeThoseThatFit();
}

void MemoryBudget::WaitForRoom(size_t n, bool request, const HeldAnswers* own,
                               std::function<void()> resume) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(Waiter{n, request, own, std::move(resume)});
    waiting_.fetch_add(1);
  }
  // A Give between the caller's failed take and the lines above saw no
  // waiter: look again now.
  WakeThoseThatFit();
}

void MemoryBudget::WakeThoseThatFit() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiters_.size();) {
      const Waiter& w = waiters_[i];
      if (Fits(used_.load(), w.need, w.request, w.own)) {
        wake.push_back(std::move(waiters_[i].resume));
        waiters_[i] = std::move(waiters_.back());
        waiters_.pop_back();
      } else {
        ++i;
      }
    }
    waiting_.fetch_sub(static_cast<int>(wake.size()));
  }
  for (auto& resume : wake) resume();
}

}  // namespace internal
}  // namespace pbrpc
