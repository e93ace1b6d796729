/*
 * Runs timed callbacks on one thread that starts with the first Add. Add inserts into a multimap
 * ordered by time and wakes the loop only when the new entry is the earliest. Remove finds an
 * entry by its time and id. Loop sleeps until the earliest time, then runs that callback with the
 * lock released. Stop empties the queue and ends the thread.
 */
#include "deadline_queue.h"

#include <pthread.h>

namespace pbrpc {
namespace internal {

uint64_t DeadlineQueue::Add(TimePoint when, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return 0;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "pbrpc-deadline");
      Loop();
    });
  }
  // Only a new earliest entry changes how long the loop must sleep, so later entries leave it
  // asleep.
  bool earliest = entries_.empty() || when < entries_.begin()->first;
  uint64_t id = next_id_++;
  entries_.emplace(when, Item{id, std::move(fire)});
  if (earliest) {
    ++changes_;
    cv_.notify_one();
  }
  return id;
}

void DeadlineQueue::Remove(TimePoint when, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto range = entries_.equal_range(when);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.id == id) {
      entries_.erase(it);
      return;
    }
  }
}

void DeadlineQueue::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    entries_.clear();
    thread.swap(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) {
    // If Stop runs inside a callback on the queue's own thread, joining would wait on itself, so
    // the thread is detached.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void DeadlineQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    const TimePoint when = first->first;  // the node may go while we wait
    if (GetClock().Now() < when) {
      const uint64_t seen = changes_;
      GetClock().WaitUntil(lock, cv_, when, [&] { return stopping_ || changes_ != seen; });
      continue;
    }
    // The entry is erased before the lock is released, so a Remove that races with the callback
    // finds nothing. The callback runs unlocked, so it can call Add or Remove.
    std::function<void()> fire = std::move(first->second.fire);
    entries_.erase(first);
    lock.unlock();
    fire();
    lock.lock();
  }
}

}  // namespace internal
}  // namespace pbrpc
