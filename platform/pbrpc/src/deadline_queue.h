// Time-outs of asynchronous calls: one thread per client or server waits
// for the earliest deadline and fires it unless the call ended first.
// Deadlines are times of the library's clock (pbrpc/clock.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pbrpc/clock.h"

namespace pbrpc {
namespace internal {

class DeadlineQueue {
 public:
  using TimePoint = Clock::TimePoint;

  DeadlineQueue() = default;
  ~DeadlineQueue() { Stop(); }

  // fire runs on the queue's thread at when, unless Remove(when, id) came
  // first. Returns the entry's id (0 once stopped: fire then never runs).
  uint64_t Add(TimePoint when, std::function<void()> fire);
  // Removes an entry; no effect when it fired already.
  void Remove(TimePoint when, uint64_t id);
  // Drops every entry without running it and joins the thread.
  void Stop();

 private:
  struct Item {
    uint64_t id;
    std::function<void()> fire;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, Item> entries_;
  std::thread thread_;
  uint64_t next_id_ = 1;
  uint64_t changes_ = 0;  // a new earliest entry: the waiting loop looks again
  bool stopping_ = false;
};

}  // namespace internal
}  // namespace pbrpc
