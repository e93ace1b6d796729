#include "pbrpc/timeout_manager.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "pbrpc/clock.h"

namespace pbrpc {
namespace internal {

using TimePoint = Clock::TimePoint;

struct Timer {
  TimeoutManager::Callback* callback = nullptr;
  std::chrono::milliseconds period{0};
  bool repeating = false;
  bool running = false;  // its closure runs right now
  bool ended = false;    // erased or cleared: one last run is due
  TimeoutManager::Type end_type = TimeoutManager::ERASED;
  TimePoint due;
};

struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Timer> timers;
  // (due time, id); stale entries (timer gone or rescheduled) are skipped.
  std::priority_queue<std::pair<TimePoint, uint64_t>, std::vector<std::pair<TimePoint, uint64_t>>,
                      std::greater<std::pair<TimePoint, uint64_t>>>
      queue;
  // Counts every change of the queue, so that a waiting loop sees one that
  // came while it waited for a due time.
  uint64_t changes = 0;
  uint64_t next_id = 1;
  bool stopping = false;
  std::thread thread;
  std::thread::id thread_id;

  // Runs the closure of a timer that ended, then releases it. Lock held on
  // entry and exit; released around the run.
  void FinishTimer(std::unique_lock<std::mutex>& lock, uint64_t id) {
    Timer t = timers[id];
    timers.erase(id);
    lock.unlock();
    if (t.callback) {
      bool self_delete = t.callback->IsSelfDelete();
      t.callback->Run(id, t.end_type);
      if (!self_delete) delete t.callback;
    }
    lock.lock();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (stopping) {
        // Every timer left gets its last run with CLEARED.
        while (!timers.empty()) {
          uint64_t id = timers.begin()->first;
          if (!timers.begin()->second.ended) {
            timers.begin()->second.ended = true;
            timers.begin()->second.end_type = TimeoutManager::CLEARED;
          }
          FinishTimer(lock, id);
        }
        return;
      }
      if (queue.empty()) {
        cv.wait(lock);
        continue;
      }
      auto top = queue.top();
      auto it = timers.find(top.second);
      if (it == timers.end() || (it->second.due != top.first && !it->second.ended)) {
        queue.pop();  // stale entry
        continue;
      }
      if (it->second.ended) {
        queue.pop();
        FinishTimer(lock, top.second);
        continue;
      }
      if (GetClock().Now() < top.first) {
        const uint64_t seen = changes;
        GetClock().WaitUntil(lock, cv, top.first, [&] { return stopping || changes != seen; });
        continue;
      }
      queue.pop();
      uint64_t id = top.second;
      Timer& t = it->second;
      t.running = true;
      TimeoutManager::Callback* cb = t.callback;
      bool one_shot_self_delete = !t.repeating && cb->IsSelfDelete();
      if (one_shot_self_delete) t.callback = nullptr;  // it deletes itself
      lock.unlock();
      cb->Run(id, TimeoutManager::TIMEOUT);
      lock.lock();
      it = timers.find(id);
      if (it == timers.end()) continue;
      Timer& after = it->second;
      after.running = false;
      if (after.ended || !after.repeating) {
        if (!after.repeating && !after.ended) {
          // A one-shot timer is over after its run: no further run.
          if (after.callback) delete after.callback;
          timers.erase(it);
        } else {
          FinishTimer(lock, id);
        }
        continue;
      }
      // Next beat one period after the previous due time; if the run took
      // longer than a period (that time has passed), one period from now: no
      // burst of catch-up runs. A next beat due exactly now still runs now.
      auto next = after.due + after.period;
      auto now = GetClock().Now();
      if (next < now) next = now + after.period;
      after.due = next;
      queue.emplace(next, id);
    }
  }

  uint64_t Add(int64_t ms, TimeoutManager::Callback* callback, bool repeating) {
    if (!callback) return 0;
    if (ms < 0) ms = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      delete callback;  // never run, so a self-deleting one is still alive
      return 0;
    }
    uint64_t id = next_id++;
    Timer t;
    t.callback = callback;
    t.period = std::chrono::milliseconds(ms);
    t.repeating = repeating;
    t.due = GetClock().Now() + t.period;
    timers.emplace(id, t);
    queue.emplace(t.due, id);
    ++changes;
    cv.notify_one();
    return id;
  }

  bool Erase(uint64_t id, TimeoutManager::Type type) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = timers.find(id);
    if (it == timers.end() || it->second.ended) return false;
    it->second.ended = true;
    it->second.end_type = type;
    if (!it->second.running) {
      // Not running: its last run is due now, on the timer thread.
      queue.emplace(TimePoint::min(), id);
      ++changes;
      cv.notify_one();
    }
    return true;
  }
};

}  // namespace internal

TimeoutManager::TimeoutManager() : state_(std::make_shared<internal::TimerState>()) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->thread = std::thread([s = state_] {
    pthread_setname_np(pthread_self(), "pbrpc-timer");
    s->Loop();
  });
  state_->thread_id = state_->thread.get_id();
}

TimeoutManager::~TimeoutManager() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    thread.swap(state_->thread);
  }
  state_->cv.notify_all();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // destroyed from inside a closure: the loop ends by itself
  } else if (thread.joinable()) {
    thread.join();
  }
}

uint64_t TimeoutManager::add(int64_t ms, Callback* callback) {
  return state_->Add(ms, callback, false);
}

uint64_t TimeoutManager::add_repeating(int64_t ms, Callback* callback) {
  if (callback && callback->IsSelfDelete()) {
    internal::Log(LOG_ERROR, "pbrpc: add_repeating needs a permanent closure");
    delete callback;
    return 0;
  }
  if (ms <= 0) ms = 1;
  return state_->Add(ms, callback, true);
}

bool TimeoutManager::erase(uint64_t id) { return state_->Erase(id, ERASED); }

void TimeoutManager::clear() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& kv : state_->timers) ids.push_back(kv.first);
  }
  for (auto id : ids) state_->Erase(id, ERASED);
}

}  // namespace pbrpc
