// The buffer pool: what it keeps for the next message, what it frees at
// once, and what its kept buffers count in a server's memory budget; and
// the budget's rules on their own, without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <utility>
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
  budget.ReviewPriority(Clock::TimePoint() + std::chrono::hours(1), std::chrono::seconds(1),
                        std::chrono::seconds(10));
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

// The priority's two limits and growth's place in line, on the budget
// alone (budget 64 MiB: G 24, S 8, P 32), each a fault it once had: a
// holder whose peer went silent, or that kept moving bytes, kept the
// priority for good while another connection waited for P; growth took G
// and P ahead of the first waiting frame, and anything at all when the
// server held nothing else.
// A holder H holds 10 MiB of P while it reads a frame, a call of Y holds
// 14 MiB of G and 6 of P, and W waits for 20 MiB, which only P can give it.
TEST(MemoryBudgetOrder, ThePriorityPassesOnAndGrowthKeepsItsPlaceInLine) {
  constexpr size_t kMiB = 1u << 20;
  const auto t0 = Clock::TimePoint() + std::chrono::hours(1);
  constexpr auto kStale = std::chrono::seconds(1);
  constexpr auto kTerm = std::chrono::seconds(10);
  struct Row {
    const char* name;
    bool moving;            // H moves bytes at every review
    Clock::Duration until;  // reviews every half second up to t0 + until
    bool passed;            // W holds the priority and got its room by then
  } rows[] = {
      {"a silent holder, before the stale time", false, kStale / 2, false},
      {"a silent holder, at the stale time", false, kStale, true},
      {"a holder that keeps moving bytes, before its term", true, kTerm - kStale, false},
      {"a holder that keeps moving bytes, at the end of its term", true, kTerm, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryBudget budget(64 * kMiB);
    BudgetShare h, y, w, x;
    ASSERT_TRUE(budget.TakeGrown(30 * kMiB, &y, MemoryBudget::kCall));
    bool h_in = false, w_in = false;
    budget.WaitToAdmit(10 * kMiB, &h, MemoryBudget::kReading, [&] { h_in = true; });
    ASSERT_TRUE(h_in) << "H, the holder, takes P";
    budget.Give(10 * kMiB, &y, MemoryBudget::kCall);
    h.NoteProgress(t0);
    ASSERT_FALSE(budget.Admit(20 * kMiB, &w, MemoryBudget::kReading));
    budget.WaitToAdmit(20 * kMiB, &w, MemoryBudget::kReading, [&] { w_in = true; });
    ASSERT_FALSE(w_in);

    // While W waits, growth takes nothing ahead of it but from S, and never
    // past the budget.
    EXPECT_FALSE(budget.TakeGrown(5 * kMiB, &x, MemoryBudget::kCall)) << "G has 10 MiB free";
    EXPECT_TRUE(budget.TakeGrown(kMiB, &x, MemoryBudget::kCall)) << "a small connection's, from S";
    EXPECT_FALSE(budget.TakeGrown(64 * kMiB, &x, MemoryBudget::kCall));

    for (auto now = t0; now <= t0 + row.until; now += std::chrono::milliseconds(500)) {
      if (row.moving) h.NoteProgress(now);
      budget.ReviewPriority(now, kStale, kTerm);
    }
    EXPECT_EQ(w_in, row.passed);

    budget.Give(kMiB, &x, MemoryBudget::kCall);
    budget.Give(10 * kMiB, &h, MemoryBudget::kReading);
    budget.Give(20 * kMiB, &y, MemoryBudget::kCall);
    EXPECT_TRUE(w_in) << "W gets its room once H and Y gave theirs back";
    budget.Give(20 * kMiB, &w, MemoryBudget::kReading);
    EXPECT_EQ(budget.used(), 0u);
  }

  // Alone, growth is not taken past the budget either: not beyond its
  // parts, nor on top of a frame larger than the budget (rule 4).
  MemoryBudget budget(64 * kMiB);
  BudgetShare alone;
  EXPECT_FALSE(budget.TakeGrown(57 * kMiB, &alone, MemoryBudget::kCall));
  bool in = false;
  budget.WaitToAdmit(100 * kMiB, &alone, MemoryBudget::kReading, [&] { in = true; });
  ASSERT_TRUE(in) << "a frame larger than the budget passes alone";
  EXPECT_FALSE(budget.TakeGrown(kMiB, &alone, MemoryBudget::kCall));
  budget.Give(100 * kMiB, &alone, MemoryBudget::kReading);
  EXPECT_EQ(budget.used(), 0u);
}

// A holder whose own frame waits keeps the priority only while that frame
// is the one to go first (budget 64 MiB: G 24, S 8, P 32), each a fault it
// once had:
// - its connection's bytes grew while the frame waited, past what the
//   connection may hold beside it (a request larger once parsed, an answer
//   built larger than its room): the holder kept the priority, and W, which
//   needs P, waited until those bytes went back (a long poll's: for good);
// - it kept sending, each frame waiting for the room its earlier ones gave
//   back, and was waiting at every review: it kept the priority past its
//   term, ahead of W, which had asked first.
TEST(MemoryBudgetOrder, AWaitingHolderKeepsThePriorityOnlyWhileItsFrameGoesFirst) {
  constexpr size_t kMiB = 1u << 20;
  const auto t0 = Clock::TimePoint() + std::chrono::hours(1);
  constexpr auto kStale = std::chrono::seconds(1);
  constexpr auto kTerm = std::chrono::seconds(10);
  const auto review = [&](MemoryBudget& budget, Clock::Duration until) {
    for (auto now = t0; now <= t0 + until; now += std::chrono::milliseconds(500)) {
      budget.ReviewPriority(now, kStale, kTerm);
    }
  };
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "its answer is built larger than its room while its frame waits"
                        : "its call grows while its frame waits");
    const MemoryBudget::Part part = answer ? MemoryBudget::kAnswer : MemoryBudget::kCall;
    MemoryBudget budget(64 * kMiB);
    BudgetShare x, h, w;
    bool h_in = false, w_in = false;
    ASSERT_TRUE(budget.TakeGrown(30 * kMiB, &x, MemoryBudget::kCall));  // P, nobody holding it
    ASSERT_TRUE(budget.Admit(2 * kMiB, &h, part));                      // G
    if (answer) {
      // A pool hands a buffer that it kept to H's answer as it is built.
      ASSERT_TRUE(budget.TakeForPool(4 * kMiB));
      budget.GiveFromPool(4 * kMiB);
    }
    budget.WaitToAdmit(28 * kMiB, &h, MemoryBudget::kReading, [&] { h_in = true; });
    ASSERT_FALSE(h_in);
    ASSERT_EQ(budget.parts().holder, &h);
    budget.WaitToAdmit(20 * kMiB, &w, MemoryBudget::kReading, [&] { w_in = true; });
    ASSERT_FALSE(w_in);
    // H's connection holds 4 MiB more: 34 MiB with its frame. Its request
    // once parsed, or its answer in that buffer, larger than foreseen.
    if (answer) {
      budget.TakeAnyway(4 * kMiB, &h, MemoryBudget::kAnswer);
    } else {
      ASSERT_TRUE(budget.TakeGrown(4 * kMiB, &h, MemoryBudget::kCall));
    }
    EXPECT_EQ(budget.parts().holder, &w) << "H can no longer go on: the priority passes at once";
    EXPECT_TRUE(w_in) << "W takes what is left of P and G at once, while H holds its 6 MiB";
    budget.Give(30 * kMiB, &x, MemoryBudget::kCall);
    EXPECT_FALSE(h_in);
    budget.Give(6 * kMiB, &h, part);
    budget.Give(20 * kMiB, &w, MemoryBudget::kReading);
    EXPECT_TRUE(h_in) << "H's frame goes in once its own 6 MiB and W are done";
    budget.Give(28 * kMiB, &h, MemoryBudget::kReading);
    EXPECT_EQ(budget.used(), 0u);
  }
  for (const bool w_first : {true, false}) {
    SCOPED_TRACE(w_first ? "its next frame asks after W's" : "its next frame asks before W's");
    MemoryBudget budget(64 * kMiB);
    BudgetShare x, y, h, w;
    bool h_in = false, w_in = false, next_in = false;
    ASSERT_TRUE(budget.TakeGrown(20 * kMiB, &x, MemoryBudget::kCall));  // P
    ASSERT_TRUE(budget.Admit(22 * kMiB, &y, MemoryBudget::kCall));      // G
    budget.WaitToAdmit(10 * kMiB, &h, MemoryBudget::kReading, [&] { h_in = true; });
    ASSERT_TRUE(h_in) << "H, the holder, reads a frame in P";
    auto w_asks = [&] {
      budget.WaitToAdmit(12 * kMiB, &w, MemoryBudget::kReading, [&] { w_in = true; });
    };
    if (w_first) w_asks();
    budget.WaitToAdmit(8 * kMiB, &h, MemoryBudget::kReading, [&] { next_in = true; });
    if (!w_first) w_asks();
    ASSERT_FALSE(next_in);
    ASSERT_FALSE(w_in);
    h.NoteProgress(t0 + kTerm);  // its peer keeps sending
    review(budget, kTerm);
    EXPECT_EQ(budget.parts().holder, w_first ? &w : &h)
        << "past its term, a waiting holder keeps the priority only for the first frame in line";
    budget.Give(22 * kMiB, &y, MemoryBudget::kCall);
    EXPECT_TRUE(w_in);
    EXPECT_TRUE(next_in);
    budget.Give(20 * kMiB, &x, MemoryBudget::kCall);
    budget.Give(18 * kMiB, &h, MemoryBudget::kReading);
    budget.Give(12 * kMiB, &w, MemoryBudget::kReading);
    EXPECT_EQ(budget.used(), 0u);
  }
}

// The seeds of the sequences below: a run draws its own and prints them;
// PBRPC_BUDGET_SEED=N runs the one sequence that a failure named.
std::vector<unsigned> SequenceSeeds(unsigned count) {
  if (const char* fixed = std::getenv("PBRPC_BUDGET_SEED")) {
    return {static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))};
  }
  const unsigned first = std::random_device()();
  std::printf("budget sequences: seeds %u to %u (PBRPC_BUDGET_SEED=N runs one of them)\n", first,
              first + count - 1);
  std::vector<unsigned> seeds;
  for (unsigned i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

// What the budget's header argues, on the budget alone, over random
// sequences of every call that takes or gives room. Connections of four
// kinds ask for frames: small ones whose calls grow several MiB once
// parsed, large ones up to half the budget, ones larger than the whole
// budget now and then, and pipeliners that keep four frames in flight and
// keep sending. Every admitted frame moves through its parts (read, call,
// answer) and is done within a few steps, but for some methods that run
// several times the holder's term (a long poll, a slow query); calls and
// answers grow (TakeGrown), also while their connection's next frame waits;
// the pools keep bytes, hand them out to calls beyond their room
// (GiveFromPool, TakeAnyway), free them and are squeezed; connections
// close, waiting or not (StopWaiting); peers fall silent; and the priority
// is reviewed at every step, a step being a second. At each call that
// takes room (Admit, TakeGrown, TakeForPool): room is taken exactly where
// the rules let it in, judged from the parts as they stand. At each frame
// let in from the line, whatever call let it in (a Give, StopWaiting, a
// review...): nothing but a small frame passed a waiting frame ahead of it.
// After each step:
// - the count: what the budget holds is what the connections hold and the
//   pools keep, connection by connection and part by part;
// - the limit: S, and G and P together, hold no more than their size, but
//   for a frame larger than them (rule 4) and what pools handed out beyond
//   a call's room; nothing grows on top of such a frame;
// - the holder: when its frame waits, that frame could go on (rule 3);
// - the bound: the first waiting frame that could go on has waited at most
//   the holder's term and the time that what was admitted takes to go back,
//   however much the others ask and grow. Long methods count in that time
//   only where the room they hold is room that a frame waits for.
// In the end every frame got in and every byte went back.
TEST(MemoryBudgetOrder, SomeWaitingFrameCanAlwaysGoOn) {
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kLimit = 64 * kMiB;
  constexpr size_t kHalf = kLimit / 2;                  // what one connection holds at most
  constexpr size_t kSmall = kLimit / 32;                // a small connection's most
  constexpr size_t kBeyondParts = kLimit - kLimit / 8;  // G and P together
  constexpr size_t kS = kLimit / 8, kP = kLimit / 2, kG = kBeyondParts - kP;
  constexpr int kConnections = 8;
  constexpr int kSteps = 1500;
  constexpr int kPart = 3;  // a frame spends 1 to kPart steps in each part
  constexpr auto kStale = std::chrono::seconds(2);
  constexpr int kTermSteps = 8;
  constexpr int kBound = 1 + kTermSteps + 3 * kPart + 2;
  constexpr int kLongSteps = 6 * kTermSteps;  // a long method's
  auto at = [](int step) { return Clock::TimePoint() + std::chrono::seconds(step); };

  for (const unsigned seed : SequenceSeeds(40)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    auto between = [&](size_t low, size_t high) { return low + random() % (high - low + 1); };
    MemoryBudget budget(kLimit);

    enum Kind { kSmallGrowing, kLarge, kPipelining, kLargerThanAll, kKinds };
    struct Connection {
      BudgetShare share;
      Kind kind = kSmallGrowing;
      bool waiting = false;
      size_t cost = 0;  // of the frame that waits
      long ticket = 0;  // when it asked
      bool closed = false;
      bool silent = false;
      int in_flight = 0;
    };
    struct Frame {
      int connection;
      size_t reading, call, answer;
      size_t anyway;   // of call and answer: handed out by a pool beyond its room
      int part;        // 0 read, 1 call, 2 answer
      int next;        // the step at which it moves on
      size_t cost;     // what it was admitted for: larger than G and P by rule 4
      bool long_call;  // its method runs kLongSteps
    };
    std::vector<Connection> connections(kConnections);
    for (auto& c : connections) c.kind = static_cast<Kind>(random() % kKinds);
    std::vector<Frame> frames;
    size_t pool = 0;
    long tickets = 0;
    int step = 0;
    int squeezes = 0;
    budget.SetSqueeze([&] {
      ++squeezes;
      const size_t kept = std::exchange(pool, size_t(0));
      budget.GiveFromPool(kept);
    });

    auto land = [&](int c, size_t cost) {
      frames.push_back(
          Frame{c, cost, 0, 0, 0, 0, step + 1 + static_cast<int>(random() % kPart), cost, false});
      ++connections[c].in_flight;
    };
    // A waiting frame that could go on: its connection holds nothing, or
    // no more than half the budget with it (rule 2).
    auto could_go_on = [&](const Connection& conn) {
      const size_t held = conn.share.held();
      return conn.waiting && (held == 0 || held + conn.cost <= kHalf);
    };
    // Whether a frame of connection c that asked at ticket goes first
    // (rule 1): c holds the priority, or no waiting frame of another
    // connection that could go on is ahead of it, the holder's being ahead
    // of all.
    auto first_in_line = [&](const MemoryBudget::Parts& parts, int c, long ticket) {
      if (parts.holder == &connections[c].share) return true;
      for (int o = 0; o < kConnections; ++o) {
        const Connection& other = connections[o];
        if (o != c && could_go_on(other) &&
            (parts.holder == &other.share || other.ticket < ticket)) {
          return false;
        }
      }
      return true;
    };
    // Whether the rules let cost bytes of connection c in now, as a frame
    // (rules 1, 2 and 4) or as growth (rule 5), from the parts as they
    // stand.
    auto rules_let = [&](int c, size_t cost, bool growth) {
      const MemoryBudget::Parts parts = budget.parts();
      const BudgetShare* share = &connections[c].share;
      const size_t held = share->held();
      if (held > 0 && held + cost > kHalf) return false;
      const bool holder = parts.holder == share;
      const bool first = first_in_line(parts, c, tickets + 1);  // behind every waiter
      const bool from_p = first && (holder || (growth && parts.holder == nullptr));
      const size_t over = parts.everyone > kG ? parts.everyone - kG : 0;
      const size_t room = (first ? kG - std::min(kG, parts.everyone) : 0) +
                          (from_p ? kP - std::min(kP, parts.priority + over) : 0) +
                          (held + cost <= kSmall ? kS - std::min(kS, parts.small) : 0);
      if (cost <= room) return true;
      return !growth && holder && cost > kBeyondParts && parts.everyone == 0 && parts.priority == 0;
    };
    // A take of cost bytes for connection c (take: true when it took them)
    // lets in exactly what the rules do. A squeeze of the pools meanwhile
    // admits waiters, which changes what is first: such takes go unjudged.
    auto judged = [&](int c, size_t cost, bool growth, const std::function<bool()>& take) {
      const bool expected = rules_let(c, cost, growth);
      const int squeezed = squeezes;
      const bool took = take();
      if (squeezes == squeezed) {
        EXPECT_EQ(took, expected) << (growth ? "growth" : "a frame") << " of " << cost
                                  << " bytes, connection " << c << " holding "
                                  << connections[c].share.held() << ", step " << step;
      }
      return took;
    };
    auto ask = [&](int c, size_t cost) {
      Connection& conn = connections[c];
      if (judged(c, cost, false,
                 [&] { return budget.Admit(cost, &conn.share, MemoryBudget::kReading); })) {
        land(c, cost);
        return;
      }
      conn.waiting = true;
      conn.cost = cost;
      conn.ticket = ++tickets;
      budget.WaitToAdmit(cost, &conn.share, MemoryBudget::kReading, [&, c, cost] {
        Connection& in = connections[c];
        in.waiting = false;
        // Let in from the line, by whatever call: past a waiting frame
        // ahead of it, only a small frame, from S (rule 1).
        EXPECT_TRUE(first_in_line(budget.parts(), c, in.ticket) || in.share.held() <= kSmall)
            << "a waiting frame of " << cost << " bytes, connection " << c << " holding "
            << in.share.held() - cost << ", let in past a frame ahead of it, step " << step;
        land(c, cost);
      });
    };
    auto cost_of = [&](Kind kind) -> size_t {
      switch (kind) {
        case kSmallGrowing:
          return between(16u << 10, kSmall / 2);
        case kLarge:
          return between(kSmall, kHalf - kMiB);
        case kPipelining:
          return between(kSmall, kLimit / 8);
        default:
          return chance(30) ? between(kLimit, 2 * kLimit) : between(kMiB, kHalf / 2);
      }
    };
    auto finish = [&](size_t i) {
      --connections[frames[i].connection].in_flight;
      frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i));
    };

    int front = -1;  // the first waiting frame that could go on: its connection
    long front_ticket = 0;
    int front_since = 0;
    bool asking = true;
    for (;; ++step) {
      // Frames move on through their parts; calls and answers grow.
      for (size_t i = 0; i < frames.size();) {
        if (frames[i].next > step) {
          ++i;
          continue;
        }
        BudgetShare* share = &connections[frames[i].connection].share;
        const bool closed = connections[frames[i].connection].closed;
        const Kind kind = connections[frames[i].connection].kind;
        const int next = step + 1 + static_cast<int>(random() % kPart);
        if (frames[i].part == 0) {
          const size_t read = frames[i].reading;
          budget.Move(read, share, MemoryBudget::kReading, MemoryBudget::kCall);
          frames[i].reading = 0;
          frames[i].call += read;
          frames[i].part = 1;
          frames[i].long_call = chance(10);
          frames[i].next = frames[i].long_call ? step + kLongSteps : next;
          const bool grows = kind == kSmallGrowing ? chance(70) : chance(15);
          const size_t grown =
              kind == kSmallGrowing ? between(kMiB, 6 * kMiB) : between(64u << 10, 4 * kMiB);
          if (grows && judged(frames[i].connection, grown, true, [&] {
                return budget.TakeGrown(grown, share, MemoryBudget::kCall);
              })) {
            frames[i].call += grown;
          }
          ++i;
        } else if (frames[i].part == 1 && !closed) {
          const size_t call = frames[i].call;
          budget.Move(call, share, MemoryBudget::kCall, MemoryBudget::kAnswer);
          frames[i].call = 0;
          frames[i].answer = call;
          frames[i].part = 2;
          frames[i].next = next;
          const size_t grown = between(64u << 10, 3 * kMiB);
          if (chance(20) && judged(frames[i].connection, grown, true, [&] {
                return budget.TakeGrown(grown, share, MemoryBudget::kAnswer);
              })) {
            frames[i].answer += grown;
          }
          ++i;
        } else {
          // An answer written, or a call of a closed connection ended.
          const bool answer = frames[i].part == 2;
          budget.Give(answer ? frames[i].answer : frames[i].call, share,
                      answer ? MemoryBudget::kAnswer : MemoryBudget::kCall);
          finish(i);
        }
      }

      // The pools keep bytes, hand them out beyond a call's room, free them.
      if (chance(20)) {
        const size_t n = between(64u << 10, 2 * kMiB);
        const size_t everyone = budget.parts().everyone;
        const bool waits = std::any_of(connections.begin(), connections.end(),
                                       [](const Connection& c) { return c.waiting; });
        const bool took = budget.TakeForPool(n);
        // Rule 6: only in G and the pools' quarter, and only while no frame waits.
        EXPECT_EQ(took, !waits && pool + n <= kLimit / 4 && everyone + n <= kG) << "step " << step;
        if (took) pool += n;
      }
      if (pool > 0 && chance(15)) {
        for (size_t i = 0; i < frames.size(); ++i) {
          if (frames[i].part != 1) continue;
          const size_t out = between(1, pool);
          pool -= out;
          budget.GiveFromPool(out);
          const size_t beyond = between(0, out / 4);
          budget.TakeAnyway(beyond, &connections[frames[i].connection].share, MemoryBudget::kCall);
          frames[i].call += beyond;
          frames[i].anyway += beyond;
          break;
        }
      }
      if (pool > 0 && chance(5)) {
        const size_t freed = between(1, pool);
        pool -= freed;
        budget.GiveFromPool(freed);
      }

      // Connections close (their frames being read and their answers go at
      // once, their calls when their methods end), open again, fall silent.
      if (chance(2)) {
        const int c = static_cast<int>(random() % kConnections);
        Connection& conn = connections[c];
        if (!conn.closed) {
          conn.closed = true;
          for (size_t i = 0; i < frames.size();) {
            if (frames[i].connection != c || frames[i].part == 1) {
              ++i;
              continue;
            }
            const bool answer = frames[i].part == 2;
            budget.Give(answer ? frames[i].answer : frames[i].reading, &conn.share,
                        answer ? MemoryBudget::kAnswer : MemoryBudget::kReading);
            finish(i);
          }
          // It waits no more before the frames that its leaving lets in
          // are judged.
          conn.waiting = false;
          budget.StopWaiting(&conn.share);
        }
      }
      for (auto& conn : connections) {
        if (conn.closed && conn.in_flight == 0 && chance(30)) {
          conn.closed = false;
          conn.kind = static_cast<Kind>(random() % kKinds);
        }
        if (chance(conn.silent ? 20 : 2)) conn.silent = !conn.silent;
      }

      // Connections that wait for nothing ask for their next frame;
      // pipeliners keep four in flight.
      if (asking) {
        for (int c = 0; c < kConnections; ++c) {
          Connection& conn = connections[c];
          if (conn.waiting || conn.closed) continue;
          const bool more =
              conn.kind == kPipelining ? conn.in_flight < 4 : conn.in_flight < 2 && chance(40);
          if (more) ask(c, cost_of(conn.kind));
        }
      }

      // Bytes move on the connections that are not silent, or that
      // pipeline; the priority is reviewed.
      for (const Frame& f : frames) {
        Connection& conn = connections[f.connection];
        if (!conn.silent || conn.kind == kPipelining) conn.share.NoteProgress(at(step));
      }
      budget.ReviewPriority(at(step), kStale, std::chrono::seconds(kTermSteps));

      // The count.
      std::vector<size_t> held(kConnections), reading(kConnections), answers(kConnections);
      size_t total = 0, anyway = 0, larger_than_parts = 0, in_long_calls = 0;
      for (const Frame& f : frames) {
        const size_t bytes = f.reading + f.call + f.answer;
        held[f.connection] += bytes;
        reading[f.connection] += f.reading;
        answers[f.connection] += f.answer;
        total += bytes;
        anyway += f.anyway;
        if (f.cost > kBeyondParts) {
          larger_than_parts = std::max(larger_than_parts, f.cost);
          ASSERT_EQ(bytes, f.cost + f.anyway) << "nothing grows on a frame larger than G and P";
        }
        if (f.long_call && f.part == 1) in_long_calls += bytes;
      }
      for (int c = 0; c < kConnections; ++c) {
        ASSERT_EQ(connections[c].share.held(), held[c]) << "connection " << c << ", step " << step;
        ASSERT_EQ(connections[c].share.reading(), reading[c]) << "connection " << c;
        ASSERT_EQ(connections[c].share.answers(), answers[c]) << "connection " << c;
      }
      ASSERT_EQ(budget.pooled(), pool) << "step " << step;
      ASSERT_EQ(budget.used(), total + pool) << "step " << step;
      // The limit.
      const MemoryBudget::Parts parts = budget.parts();
      ASSERT_LE(parts.small, kS) << "step " << step;
      ASSERT_LE(parts.everyone + parts.priority, std::max(kBeyondParts, larger_than_parts) + anyway)
          << "step " << step;
      // The holder.
      for (int c = 0; c < kConnections; ++c) {
        const Connection& conn = connections[c];
        if (&conn.share != parts.holder || !conn.waiting) continue;
        ASSERT_TRUE(could_go_on(conn))
            << "connection " << c << " keeps the priority while its frame of " << conn.cost
            << " bytes waits for its own " << held[c] << " bytes, step " << step;
      }
      // The bound. A frame that could go on but needs room that long
      // methods hold waits for them (the holder's frame among such frames,
      // so all wait).
      int first = -1;
      bool behind_long_calls = false;
      for (int c = 0; c < kConnections; ++c) {
        const Connection& conn = connections[c];
        if (!could_go_on(conn)) continue;
        if (first < 0 || conn.ticket < connections[first].ticket) first = c;
        behind_long_calls =
            behind_long_calls || (in_long_calls > 0 && conn.cost + in_long_calls > kBeyondParts);
      }
      if (first != front || (first >= 0 && connections[first].ticket != front_ticket) ||
          behind_long_calls) {
        front = first;
        front_ticket = first >= 0 ? connections[first].ticket : 0;
        front_since = step;
      }
      if (front >= 0) {
        ASSERT_LE(step - front_since, kBound)
            << "the first waiting frame that could go on (connection " << front << ", "
            << connections[front].cost << " bytes) still waits at step " << step;
      }

      if (step == kSteps) asking = false;
      if (!asking) {
        const bool waits = std::any_of(connections.begin(), connections.end(),
                                       [](const Connection& c) { return c.waiting; });
        if (frames.empty() && !waits) break;
        ASSERT_LT(step, kSteps + 10 * (kBound + kLongSteps)) << "the last frames never all got in";
      }
    }
    budget.GiveFromPool(std::exchange(pool, size_t(0)));
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
}  // namespace internal
}  // namespace pbrpc
