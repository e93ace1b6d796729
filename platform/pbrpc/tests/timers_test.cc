// The timer service and thread groups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pbrpc/pbrpc.h"
#include "test_util.h"

namespace pbrpc {
namespace test {
namespace {

// Records each closure call's type and time under a mutex, because the closures run on the
// manager's thread while the test thread counts them.
struct Runs {
  std::mutex mu;
  std::vector<TimeoutManager::Type> types;
  std::vector<std::chrono::steady_clock::time_point> at;
  void Add(TimeoutManager::Type t) {
    std::lock_guard<std::mutex> lock(mu);
    types.push_back(t);
    at.push_back(std::chrono::steady_clock::now());
  }
  size_t Count(TimeoutManager::Type t) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    // Adds the bool result of the comparison, so n ends as the number of entries equal to t.
    for (auto x : types) n += x == t;
    return n;
  }
};

TEST(TimeoutManager, RepeatsOnItsOwnThreadUntilErasedThenRunsOnceMore) {
  TimeoutManager timers;
  Runs runs;
  std::thread::id timer_thread;
  // add_repeating answers 0 for a refused timer (see the self-deleting test below), so a non-zero
  // id is checked before anything relies on it.
  uint64_t id =
      timers.add_repeating(40, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                   [&](uint64_t, TimeoutManager::Type type) {
                                     timer_thread = std::this_thread::get_id();
                                     runs.Add(type);
                                   }));
  ASSERT_NE(id, 0u);
  // Three TIMEOUT runs show the timer repeats. After that the erase must answer true exactly once,
  // and the closure then gets exactly one ERASED call.
  ASSERT_TRUE(WaitFor([&] { return runs.Count(TimeoutManager::TIMEOUT) >= 3; }));
  EXPECT_TRUE(timers.erase(id));
  ASSERT_TRUE(WaitFor([&] { return runs.Count(TimeoutManager::ERASED) == 1; }));
  EXPECT_FALSE(timers.erase(id)) << "erased once";
  // The closure recorded the thread it ran on; it must differ from the test's own thread.
  EXPECT_NE(timer_thread, std::this_thread::get_id());
  // Three more 40 ms periods pass. The sum below then fails if any call of another type, such as
  // CLEARED, was recorded for the erased timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(runs.Count(TimeoutManager::TIMEOUT) + runs.Count(TimeoutManager::ERASED),
            runs.types.size());
}

// The timers follow the library's clock: in fake time each period runs
// exactly when the time reaches it, never before, whatever the machine does.
TEST(TimeoutManager, PeriodsFollowTheLibrarysClock) {
  // While use lives, the library reads this fake clock, so time moves only through Advance and
  // never with the machine's own time.
  FakeClock clock;
  ScopedClock use(&clock);
  Runs repeating, one_shot;  // outlive the manager, whose end runs the closures once more
  TimeoutManager timers;
  // Repeating every 10000 ms, and one-shot at 25000 ms.
  timers.add_repeating(10000, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                  [&](uint64_t, TimeoutManager::Type t) { repeating.Add(t); }));
  // The one-shot takes a self-deleting closure. add accepts one, while add_repeating refuses it.
  timers.add(25000, NewExtClosure<void(uint64_t, TimeoutManager::Type)>(
                        [&](uint64_t, TimeoutManager::Type t) { one_shot.Add(t); }));
  // Traced: 9999 gives no run; +1 reaches 10000, one run; +9999 is 19999, still one; +1 is 20000,
  // two; +5000 is 25000, the one-shot; +5000 is 30000, three.
  struct Step {
    int advance_ms;
    size_t repeating_runs;  // after the step
    size_t one_shot_runs;
  } steps[] = {
      {9999, 0, 0}, {1, 1, 0}, {9999, 1, 0}, {1, 2, 0}, {5000, 2, 1}, {5000, 3, 1},
  };
  for (const auto& step : steps) {
    clock.Advance(std::chrono::milliseconds(step.advance_ms));
    // Waiting with >= proves the run arrived. The 30 ms sleep and the exact checks after it then
    // catch any run too many.
    ASSERT_TRUE(WaitFor([&] {
      return repeating.Count(TimeoutManager::TIMEOUT) >= step.repeating_runs;
    })) << step.advance_ms;
    ASSERT_TRUE(
        WaitFor([&] { return one_shot.Count(TimeoutManager::TIMEOUT) >= step.one_shot_runs; }));
    // Nothing more comes while the time stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(repeating.Count(TimeoutManager::TIMEOUT), step.repeating_runs) << step.advance_ms;
    EXPECT_EQ(one_shot.Count(TimeoutManager::TIMEOUT), step.one_shot_runs) << step.advance_ms;
  }
  // A run that comes late (the time jumped over several periods) is one run,
  // and the next one is a whole period later.
  clock.Advance(std::chrono::milliseconds(35000));
  // The time jumps from 30000 to 65000, past 40000, 50000 and 60000, yet the count rises by one
  // only.
  ASSERT_TRUE(WaitFor([&] { return repeating.Count(TimeoutManager::TIMEOUT) == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(repeating.Count(TimeoutManager::TIMEOUT), 4u);
  // The next run is due at 75000 (65000 + 10000), not at 70000: 74999 brings none, and the last 1
  // ms brings the fifth.
  clock.Advance(std::chrono::milliseconds(9999));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(repeating.Count(TimeoutManager::TIMEOUT), 4u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(WaitFor([&] { return repeating.Count(TimeoutManager::TIMEOUT) == 5; }));
}

TEST(TimeoutManager, EraseFromInsideTheClosureAndFromAnotherThreadNeverWaits) {
  TimeoutManager timers;
  Runs self_erased;
  std::atomic<bool> erased_ok{false};
  // The closure erases its own timer from its first TIMEOUT run, on the manager's thread. Because
  // erase does not wait for the running closure, this call returns and the ERASED call follows.
  timers.add_repeating(10, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                               [&](uint64_t id, TimeoutManager::Type type) {
                                 self_erased.Add(type);
                                 if (type == TimeoutManager::TIMEOUT) erased_ok = timers.erase(id);
                               }));
  // Exactly one TIMEOUT comes before the ERASED call, so no run followed the erase made inside the
  // run.
  ASSERT_TRUE(WaitFor([&] { return self_erased.Count(TimeoutManager::ERASED) == 1; }));
  EXPECT_EQ(self_erased.Count(TimeoutManager::TIMEOUT), 1u);
  EXPECT_TRUE(erased_ok.load());

  // A closure blocked in its run; erase from here returns at once.
  std::atomic<bool> release{false};
  std::atomic<bool> in_run{false};
  Runs blocked;
  // This closure blocks its first TIMEOUT run until release is set; in_run tells the test that the
  // run has begun.
  uint64_t id =
      timers.add_repeating(10, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                   [&](uint64_t, TimeoutManager::Type type) {
                                     blocked.Add(type);
                                     if (type == TimeoutManager::TIMEOUT) {
                                       in_run = true;
                                       while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     }
                                   }));
  ASSERT_TRUE(WaitFor([&] { return in_run.load(); }));
  // The erase returns while the run still waits for its release.
  std::future<bool> erased = std::async(std::launch::async, [&] { return timers.erase(id); });
  // returned is taken before release is set, so it shows whether erase came back while the closure
  // was still blocked.
  const bool returned = erased.wait_for(testsupport::kEventWait) == std::future_status::ready;
  // The ERASED call is delivered only after the blocked run returns, so none may be seen yet.
  EXPECT_EQ(blocked.Count(TimeoutManager::ERASED), 0u) << "the last run waits for the running one";
  // release is set before the checks so that the blocked run ends whatever their outcome, letting
  // the async erase and the manager finish.
  release = true;
  EXPECT_TRUE(returned) << "the erase waited for the running closure";
  EXPECT_TRUE(erased.get());
  ASSERT_TRUE(WaitFor([&] { return blocked.Count(TimeoutManager::ERASED) == 1; }));
  // One TIMEOUT only: the timer did not run again after its blocked run ended.
  EXPECT_EQ(blocked.Count(TimeoutManager::TIMEOUT), 1u);
}

TEST(TimeoutManager, DestructionClearsEveryTimerOnceAndOneShotsRunOnce) {
  // The Runs live outside the block so they outlive the manager, whose destruction still calls the
  // closures.
  Runs repeating, one_shot, cleared_one_shot;
  {
    TimeoutManager timers;
    // Three timers: repeating every 5 ms, a one-shot at 10 ms with a permanent closure, and a
    // one-shot at 100000 ms that never comes due before the block ends.
    timers.add_repeating(5, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                [&](uint64_t, TimeoutManager::Type t) { repeating.Add(t); }));
    timers.add(10, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                       [&](uint64_t, TimeoutManager::Type t) { one_shot.Add(t); }));
    timers.add(100000, NewExtClosure<void(uint64_t, TimeoutManager::Type)>(
                           [&](uint64_t, TimeoutManager::Type t) { cleared_one_shot.Add(t); }));
    ASSERT_TRUE(WaitFor([&] { return one_shot.Count(TimeoutManager::TIMEOUT) == 1; }));
    // 30 ms at a 5 ms period leaves room for the at least two repeating runs checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Destruction calls every timer still pending once with CLEARED. The one-shot that already ran
  // has ended and gets no further call.
  EXPECT_EQ(repeating.Count(TimeoutManager::CLEARED), 1u);
  EXPECT_GE(repeating.Count(TimeoutManager::TIMEOUT), 2u);
  EXPECT_EQ(one_shot.types.size(), 1u) << "a one-shot timer ends with its run";
  ASSERT_EQ(cleared_one_shot.types.size(), 1u);
  EXPECT_EQ(cleared_one_shot.types[0], TimeoutManager::CLEARED);
}

TEST(TimeoutManager, ManagerReleasedFromInsideItsOwnClosure) {
  auto timers = std::make_shared<TimeoutManager>();
  std::atomic<int> cleared{0};
  std::weak_ptr<TimeoutManager> weak = timers;
  auto holder = std::make_shared<std::shared_ptr<TimeoutManager>>(timers);
  // After this reset, the manager's only owner is the shared_ptr inside holder. The closure
  // captures holder, so its own TIMEOUT run drops the last reference.
  timers.reset();
  (*holder)->add_repeating(5, NewPermanentExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                  [holder, &cleared](uint64_t, TimeoutManager::Type t) {
                                    // Resetting here destroys the manager on its own thread, from
                                    // inside this closure. That destruction still delivers CLEARED
                                    // to this same closure, which is what the wait below sees.
                                    if (t == TimeoutManager::TIMEOUT) holder->reset();
                                    if (t == TimeoutManager::CLEARED) ++cleared;
                                  }));
  ASSERT_TRUE(WaitFor([&] { return cleared.load() == 1; }));
  // The weak pointer has expired, so the manager really was destroyed.
  EXPECT_TRUE(weak.expired());
}

// A closure from NewExtClosure rather than NewPermanentExtClosure makes add_repeating answer 0,
// the refused id.
TEST(TimeoutManager, SelfDeletingClosureIsRefusedForRepeating) {
  TimeoutManager timers;
  EXPECT_EQ(timers.add_repeating(10, NewExtClosure<void(uint64_t, TimeoutManager::Type)>(
                                         [](uint64_t, TimeoutManager::Type) {})),
            0u);
}

TEST(ThreadGroup, OneThreadRunsJobsInOrderNeverOnTheCaller) {
  std::vector<int> order;
  std::mutex mu;
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  {
    // With one thread, jobs run in posting order. The group's destruction at the closing brace
    // runs every posted job before it returns, so order is complete right after.
    ThreadGroup group(1);
    for (int i = 0; i < 500; ++i) {
      group.post([&, i] {
        // Flags any job that ran on the posting thread; none may.
        if (std::this_thread::get_id() == caller) on_caller = true;
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      });
    }
  }  // destruction runs what was posted
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(on_caller.load());
}

TEST(ThreadGroup, SeveralThreadsRunJobsAtOnceAndDestructionFromAJobReturns) {
  auto group = std::make_shared<ThreadGroup>(4);
  std::atomic<int> inside{0}, most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    group->post([&] {
      // inside counts the jobs running at this moment.
      int now = ++inside;
      int seen = most.load();
      // Raises most to now unless it is already higher. A failed compare_exchange_weak reloads
      // seen, so the loop ends once most >= now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Each job holds its thread for 30 ms so that jobs overlap; most >= 2 then shows at least
      // two threads at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == 8; }));
  EXPECT_GE(most.load(), 2);
  // Same ownership pattern as the timer test: holder becomes the group's last owner, and a job of
  // the group resets it, so the group is destroyed on one of its own threads. returned then shows
  // that the destructor came back into the job.
  auto holder = std::make_shared<std::shared_ptr<ThreadGroup>>(group);
  group.reset();
  std::atomic<bool> returned{false};
  (*holder)->post([holder, &returned] {
    holder->reset();  // last reference: the group is destroyed on its own thread
    returned = true;
  });
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
}

}  // namespace
}  // namespace test
}  // namespace pbrpc
