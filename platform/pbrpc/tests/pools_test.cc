// The buffer pool: what it keeps for the next message, what it frees at
// once, and what its kept buffers count in a server's memory budget; and
// the budget's rules on their own, without a server.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "../src/buffer.h"
#include "../src/memory_budget.h"

namespace pbrpc {
namespace internal {
namespace {

// Recycle takes every buffer it is given: it keeps it for the next message,
// or frees it at once. A buffer it left with its caller (a large request's
// read buffer in the job that parsed it) would live on unseen while the
// budget counts its bytes as given back. A kept buffer is the one the next
// Acquire of its size gets, and counts in the budget until then.
TEST(BufferPools, RecycleKeepsOrFreesEveryBufferItIsGiven) {
  constexpr size_t kMiB = 1u << 20;
  struct Row {
    const char* name;
    size_t capacity;
    size_t already_kept;  // a buffer of this size in the pool first (0: none)
    size_t max_buffers;
    size_t max_bytes;
    size_t budget;  // a server's budget (0: none, as a client's pool)
    bool kept;
  } rows[] = {
      {"a buffer of 1 MiB", kMiB, 0, 16, 256 * kMiB, 0, true},
      {"a buffer under 64 KiB", 32u << 10, 0, 16, 256 * kMiB, 0, false},
      {"a buffer over 16 MiB", 20 * kMiB, 0, 16, 256 * kMiB, 0, false},
      {"over the pool's bytes", 2 * kMiB, 0, 16, kMiB, 0, false},
      {"a full pool of larger buffers", kMiB, 2 * kMiB, 1, 256 * kMiB, 0, false},
      {"a full pool of smaller buffers", 2 * kMiB, kMiB, 1, 256 * kMiB, 0, true},
      {"within a server's budget", kMiB, 0, 16, 256 * kMiB, 64 * kMiB, true},
      {"over the pools' quarter of a server's budget", 2 * kMiB, 0, 16, 256 * kMiB, 4 * kMiB,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<MemoryBudget> budget(row.budget ? new MemoryBudget(row.budget) : nullptr);
    BufferPool pool(row.max_buffers, row.max_bytes);
    pool.SetBudget(budget.get());
    if (row.already_kept) {
      Buffer first;
      first.Resize(row.already_kept);
      pool.Recycle(std::move(first));
      ASSERT_EQ(pool.cached_bytes(), row.already_kept);
    }
    Buffer b;
    b.Resize(row.capacity);
    const char* data = b.data();
    const size_t capacity = b.capacity();
    pool.Recycle(std::move(b));
    // A moved-from buffer is empty unless Recycle left it with its caller.
    EXPECT_EQ(b.capacity(), 0u) << "the pool took the buffer";
    EXPECT_EQ(b.data(), nullptr);
    const size_t others = row.kept && row.max_buffers == 1 ? 0 : row.already_kept;
    EXPECT_EQ(pool.cached_bytes(), others + (row.kept ? capacity : 0));
    if (budget) {
      EXPECT_EQ(budget->pooled(), pool.cached_bytes()) << "the budget counts what is kept";
    }

    Buffer again = pool.AcquireFitting(row.capacity);
    EXPECT_EQ(again.data() == data, row.kept);
    if (budget) {
      EXPECT_EQ(budget->pooled(), pool.cached_bytes()) << "a buffer handed out leaves it";
      pool.ReleaseAll();
      EXPECT_EQ(budget->used(), 0u);
    }
  }
}

// Cases of the budget's order and priority, on the budget alone, each a
// fault it once had:
// - a holder waiting for room: a review of the priority, while the holder
//   waited for room itself, passed the priority to the next waiter, which
//   then took the priority part first; the holder was not admitted when the
//   answer that held the room went back;
// - a frame behind its own call: a frame that waited while its connection
//   held a call (over its half of the budget with it) was judged as such
//   for good, and not admitted once that call had given its room back.
TEST(MemoryBudgetOrder, AWaitingFrameIsAdmittedWhenTheRoomItWaitsForComesBack) {
  constexpr size_t kMiB = 1u << 20;
  MemoryBudget budget(64 * kMiB);  // S 8, P 32, G 24 MiB; 32 MiB a connection
  BudgetShare answer, holder, next, own;
  std::vector<const char*> admitted;
  auto admit = [&](size_t cost, BudgetShare* share, const char* name) {
    if (budget.Admit(cost, share, MemoryBudget::kReading)) {
      admitted.push_back(name);
      return;
    }
    budget.WaitToAdmit(cost, share, MemoryBudget::kReading,
                       [&, name] { admitted.push_back(name); });
  };

  // An answer near half the budget fills G and some of P.
  ASSERT_TRUE(budget.TakeGrown(30 * kMiB, &answer, MemoryBudget::kAnswer));
  // A frame that only the priority part could take, with G: it waits,
  // holding the priority; another frame waits behind it.
  admit(28 * kMiB, &holder, "holder");
  admit(10 * kMiB, &next, "next");
  EXPECT_TRUE(admitted.empty());
  // The holder waits for room itself: it keeps the priority.
  budget.ReviewPriority(Clock::TimePoint() + std::chrono::hours(1), std::chrono::seconds(1));
  budget.Give(30 * kMiB, &answer, MemoryBudget::kAnswer);
  EXPECT_EQ(admitted, (std::vector<const char*>{"holder", "next"}));
  budget.Give(28 * kMiB, &holder, MemoryBudget::kReading);
  budget.Give(10 * kMiB, &next, MemoryBudget::kReading);

  // A frame over the connection's half while its call holds room: admitted
  // once the call gives it back.
  admitted.clear();
  ASSERT_TRUE(budget.Admit(kMiB, &own, MemoryBudget::kCall));
  admit(40 * kMiB, &own, "own");
  EXPECT_TRUE(admitted.empty());
  budget.Give(kMiB, &own, MemoryBudget::kCall);
  EXPECT_EQ(admitted, (std::vector<const char*>{"own"}));
  budget.Give(40 * kMiB, &own, MemoryBudget::kReading);
  EXPECT_EQ(budget.used(), 0u);
}

// What the budget's header says of it: no frame holds room while it waits,
// and what is held goes back within a bounded time (here: frames that
// behave, each done some steps after it is admitted), so some waiting frame
// can always go on. Connections ask for frames of every size (small ones,
// ones up to half the budget, ones larger than all of it), each as its last
// one is admitted, and every frame is done a few steps after it got in;
// priority reviews come between. At no step does a frame wait while nothing
// is held that could come back (that would be a frame waiting for ever),
// the budget is passed only by a frame larger than it, taken alone, and in
// the end every frame got in and every byte went back.
TEST(MemoryBudgetOrder, SomeWaitingFrameCanAlwaysGoOn) {
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kLimit = 64 * kMiB;
  constexpr int kConnections = 8;
  constexpr int kFramesEach = 300;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    MemoryBudget budget(kLimit);
    struct Running {
      int connection;
      size_t cost;
      int done_at;
    };
    struct Connection {
      BudgetShare share;
      int asked = 0;
      bool waiting = false;
    };
    std::vector<Connection> connections(kConnections);
    std::deque<Running> running;
    int step = 0;
    int waiting = 0;
    size_t larger_than_all = 0;  // the cost of a frame over the budget that runs
    auto pick_cost = [&]() -> size_t {
      const int kind = static_cast<int>(random() % 100);
      if (kind < 50) return 1 + random() % (kMiB / 2);              // small
      if (kind < 95) return kMiB + random() % (kLimit / 2 - kMiB);  // up to half
      return kLimit + random() % kLimit;                            // larger than all
    };
    auto started = [&](int c, size_t cost) {
      running.push_back(Running{c, cost, step + 1 + static_cast<int>(random() % 4)});
      if (cost > kLimit) larger_than_all = cost;
    };
    auto ask = [&](int c) {
      Connection& conn = connections[c];
      const size_t cost = pick_cost();
      ++conn.asked;
      if (budget.Admit(cost, &conn.share, MemoryBudget::kReading)) {
        started(c, cost);
        return;
      }
      conn.waiting = true;
      ++waiting;
      budget.WaitToAdmit(cost, &conn.share, MemoryBudget::kReading, [&, c, cost] {
        connections[c].waiting = false;
        --waiting;
        started(c, cost);
      });
    };
    for (;; ++step) {
      // Frames done give their room back.
      for (size_t i = 0; i < running.size();) {
        if (running[i].done_at > step) {
          ++i;
          continue;
        }
        const Running done = running[i];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        if (done.cost == larger_than_all) larger_than_all = 0;
        budget.Give(done.cost, &connections[done.connection].share, MemoryBudget::kReading);
        i = 0;  // Give may have started others
      }
      // Connections not waiting ask for their next frame.
      bool more = false;
      for (int c = 0; c < kConnections; ++c) {
        Connection& conn = connections[c];
        if (conn.asked < kFramesEach) more = true;
        if (!conn.waiting && conn.asked < kFramesEach && random() % 2 == 0) ask(c);
      }
      for (const Running& r : running) {
        if (random() % 2 == 0) {
          connections[r.connection].share.NoteProgress(Clock::TimePoint() +
                                                       std::chrono::seconds(step));
        }
      }
      budget.ReviewPriority(Clock::TimePoint() + std::chrono::seconds(step),
                            std::chrono::seconds(1));
      ASSERT_FALSE(waiting > 0 && running.empty())
          << "a frame waits while nothing is held that could come back (step " << step << ")";
      if (larger_than_all == 0) {
        ASSERT_LE(budget.used(), kLimit) << "step " << step;
      }
      if (!more && waiting == 0 && running.empty()) break;
      ASSERT_LT(step, 100000) << "the connections' frames never all got in";
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
}  // namespace internal
}  // namespace pbrpc
