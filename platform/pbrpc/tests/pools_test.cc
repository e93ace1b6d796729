// The buffer pool: what it keeps for the next message, what it frees at
// once, and what its kept buffers count in a server's memory budget.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace internal
}  // namespace pbrpc
