#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "pbrpc/thread_group.h"

namespace pbrpc {
namespace internal {

struct WorkerLane {
  std::deque<boost::function<void()>> jobs;
  bool in_turn = false;  // in the pool's turns: it has jobs
};

struct WorkerPoolState {
  // One per thread, alive as long as the state, so a poster may signal it
  // after releasing mu.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  };

  mutable std::mutex mu;
  // The lanes with jobs, in turn: a thread takes the first job of the
  // first lane, which goes to the back while it has more.
  std::deque<std::shared_ptr<WorkerLane>> turns;
  std::shared_ptr<WorkerLane> plain = std::make_shared<WorkerLane>();
  size_t queued = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  std::vector<std::unique_ptr<Waiter>> waiters;
  // Idle threads, the one that went idle last on top: a new job wakes the
  // thread whose CPU and cache are warmest instead of cycling through all.
  std::vector<Waiter*> idle;

  static void Loop(std::shared_ptr<WorkerPoolState> self, Waiter* me) {
    for (;;) {
      boost::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(self->mu);
        while (!self->stopping && self->turns.empty()) {
          me->woken = false;
          self->idle.push_back(me);
          me->cv.wait(lock, [&] { return me->woken || self->stopping; });
          if (!me->woken) {
            // Stopping: leave the idle list.
            auto it = std::find(self->idle.begin(), self->idle.end(), me);
            if (it != self->idle.end()) self->idle.erase(it);
          }
        }
        if (self->turns.empty()) return;  // stopping and drained
        std::shared_ptr<WorkerLane> lane = std::move(self->turns.front());
        self->turns.pop_front();
        job.swap(lane->jobs.front());
        lane->jobs.pop_front();
        --self->queued;
        if (lane->jobs.empty()) {
          lane->in_turn = false;
        } else {
          self->turns.push_back(std::move(lane));
        }
      }
      try {
        job();
      } catch (const std::exception& e) {
        Log(LOG_ERROR, std::string("pbrpc: a job threw: ") + e.what());
      } catch (...) {
        Log(LOG_ERROR, "pbrpc: a job threw an unknown exception");
      }
    }
  }
};

WorkerPool::WorkerPool(int threads, const std::string& name)
    : state_(std::make_shared<WorkerPoolState>()) {
  if (threads < 1) threads = 1;
  std::string thread_name = name.substr(0, 15);
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < threads; ++i) {
    state_->waiters.emplace_back(new WorkerPoolState::Waiter);
    WorkerPoolState::Waiter* me = state_->waiters.back().get();
    state_->threads.emplace_back([s = state_, thread_name, me] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      WorkerPoolState::Loop(s, me);
    });
    state_->ids.push_back(state_->threads.back().get_id());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  bool on_own_thread = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    threads.swap(state_->threads);
    for (auto id : state_->ids) {
      if (id == std::this_thread::get_id()) on_own_thread = true;
    }
  }
  for (auto& w : state_->waiters) w->cv.notify_all();
  for (auto& t : threads) {
    if (on_own_thread) {
      t.detach();  // the threads hold the state and end once the queue drains
    } else {
      t.join();
    }
  }
}

bool WorkerPool::Post(const boost::function<void()>& job) { return Post(job, nullptr); }

std::shared_ptr<WorkerLane> WorkerPool::NewLane() { return std::make_shared<WorkerLane>(); }

bool WorkerPool::Post(const boost::function<void()>& job, const std::shared_ptr<WorkerLane>& lane) {
  // Once the job is queued it may run and destroy this pool (and, with the
  // last worker gone, the state) before the waiter below is signalled: the
  // state is held here until then.
  std::shared_ptr<WorkerPoolState> state = state_;
  WorkerPoolState::Waiter* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopping) return false;
    const std::shared_ptr<WorkerLane>& to = lane ? lane : state->plain;
    to->jobs.push_back(job);
    ++state->queued;
    if (!to->in_turn) {
      to->in_turn = true;
      state->turns.push_back(to);
    }
    if (!state->idle.empty()) {
      wake = state->idle.back();
      state->idle.pop_back();
      wake->woken = true;
    }
  }
  if (wake) wake->cv.notify_one();
  return true;
}

int WorkerPool::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->ids.size());
}

size_t WorkerPool::pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queued;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// ThreadGroup is the public face of a worker pool.

namespace internal {
struct ThreadGroupState {
  WorkerPool pool;
  ThreadGroupState(int threads, const std::string& name) : pool(threads, name) {}
};
}  // namespace internal

ThreadGroup::ThreadGroup(int threads, const std::string& name)
    : state_(std::make_shared<internal::ThreadGroupState>(threads, name)) {}

ThreadGroup::~ThreadGroup() { state_->pool.Stop(); }

bool ThreadGroup::post(const boost::function<void()>& job) { return state_->pool.Post(job); }

int ThreadGroup::size() const { return state_->pool.size(); }

size_t ThreadGroup::pending() const { return state_->pool.pending(); }

}  // namespace pbrpc
