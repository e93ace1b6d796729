#include "memory_budget.h"

namespace pbrpc {
namespace internal {

bool MemoryBudget::Fits(size_t used, size_t n, bool request) const {
  return used == 0 || used + n <= limit_ || (request && requests_.load() == 0);
}

bool MemoryBudget::Take(size_t n, bool request) {
  size_t used = used_.load();
  do {
    if (!Fits(used, n, request)) return false;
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

void MemoryBudget::WaitForRoom(size_t n, bool request, std::function<void()> resume) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(Waiter{n, request, std::move(resume)});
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
      if (Fits(used_.load(), waiters_[i].need, waiters_[i].request)) {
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
