/*
 * Counts a facade's calls in flight and lets their completions run only while open; all state sits
 * under mu_, and changed_ wakes close().
 */
#include "core/AsyncCalls.h"

namespace dvdm {

std::unique_ptr<AsyncCalls::Ticket> AsyncCalls::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return nullptr;
  ++in_flight_;
  return std::unique_ptr<Ticket>(new Ticket(shared_from_this()));
}

int AsyncCalls::close(dvcommon::Clock::Duration bound) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait is bounded and the close follows even when calls remain: with two in flight and one
  // ending in time, close returns 1.
  dvcommon::clock().waitFor(lock, changed_, bound, [this] { return in_flight_ == 0; });
  open_ = false;
  // A body that started before the close may still use the owner.
  changed_.wait(lock, [this] { return running_ == 0; });
  return in_flight_;
}

int AsyncCalls::inFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_;
}

bool AsyncCalls::Ticket::complete(const std::function<void()>& body) {
  {
    std::lock_guard<std::mutex> lock(calls_->mu_);
    if (!calls_->open_) return false;
    ++calls_->running_;
  }
  // The body runs unlocked; running_ keeps close() waiting until it returns.
  body();
  std::lock_guard<std::mutex> lock(calls_->mu_);
  --calls_->running_;
  calls_->changed_.notify_all();
  return true;
}

AsyncCalls::Ticket::~Ticket() {
  std::lock_guard<std::mutex> lock(calls_->mu_);
  --calls_->in_flight_;
  calls_->changed_.notify_all();
}

}  // namespace dvdm
