// Byte buffers that are reused instead of freed, so that large messages do
// not pay for fresh pages on every call.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "idle_release.h"
#include "memory_budget.h"

namespace pbrpc {
namespace internal {

// Buffers up to this size are kept by pools for the next message (a 16 MiB
// frame with its header fits); larger ones are mapped from the system and
// given back to it when freed, so that a burst of huge frames leaves no
// memory behind in the allocator.
constexpr size_t kLargestPooledBuffer = (16u << 20) + (64u << 10);

// A growable byte array whose new bytes are left uninitialised. Growing
// throws std::bad_alloc when the memory cannot be had.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Free(); }
  // A moved-from buffer is empty (size and capacity 0), never a capacity
  // without memory.
  Buffer(Buffer&& o) noexcept : data_(o.data_), capacity_(o.capacity_), size_(o.size_) {
    o.data_ = nullptr;
    o.capacity_ = o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = o.data_;
      capacity_ = o.capacity_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.capacity_ = o.size_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Sets the size; contents beyond the old size are undefined. Keeps the
  // first keep bytes (at most the old capacity) when it must grow.
  void Resize(size_t n, size_t keep = 0) {
    if (n > capacity_) Grow(n, keep);
    size_ = n;
  }
  // Makes the capacity at least n without changing the size, keeping the
  // first keep bytes.
  void Reserve(size_t n, size_t keep) {
    if (n > capacity_) Grow(n, keep);
  }
  void Clear() { size_ = 0; }
  // Frees the memory.
  void Release() {
    Free();
    capacity_ = size_ = 0;
  }

 private:
  static bool Mapped(size_t capacity) { return capacity > kLargestPooledBuffer; }

  void Grow(size_t n, size_t keep) {
    size_t cap;
    if (n > (1u << 20)) {
      cap = (n + 0xFFFF) & ~size_t(0xFFFF);  // large: what is asked, in 64 KiB steps
    } else {
      cap = capacity_ ? capacity_ : 4096;
      while (cap < n) cap *= 2;
    }
    char* next;
    if (Mapped(cap)) {
      void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      next = static_cast<char*>(p);
    } else {
      next = new char[cap];
    }
    if (keep > capacity_) keep = capacity_;
    if (keep) std::memcpy(next, data_, keep);
    Free();
    data_ = next;
    capacity_ = cap;
  }

  void Free() {
    if (!data_) return;
    if (Mapped(capacity_)) {
      ::munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// A small cache of released buffers, taken again by the next message of a
// similar size. Bounded in count, in bytes, and in the size of one buffer;
// emptied when idle (IdleRelease). With a memory budget (a server's), what
// it keeps counts against the budget, it keeps nothing that does not fit
// there, and it hands out only buffers of about the size asked, so that
// what a caller counts for a buffer is about what the buffer holds.
// Thread-safe; its lock is a leaf (the budget is told after it is let go).
class BufferPool {
 public:
  explicit BufferPool(size_t max_buffers = 16, size_t max_bytes = 256u << 20)
      : max_buffers_(max_buffers), max_bytes_(max_bytes) {}
  ~BufferPool() { ReleaseAll(); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Told of every large buffer that comes back (not owned; set before use).
  void SetIdleRelease(IdleRelease* idle) { idle_ = idle; }
  // The budget that counts what the pool keeps (not owned; it must outlive
  // the pool's buffers; set before use).
  void SetBudget(MemoryBudget* budget) { budget_ = budget; }

  // A buffer of size n (capacity at least n).
  Buffer Acquire(size_t n) {
    Buffer b = AcquireFitting(n);
    b.Resize(n);
    return b;
  }
  // A kept buffer of capacity at least n (about n with a budget), resized
  // to n; an empty one when the pool keeps none.
  Buffer AcquireFitting(size_t n) {
    Buffer b;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Smallest cached buffer that fits.
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].capacity() >= n &&
            (best == free_.size() || free_[i].capacity() < free_[best].capacity())) {
          best = i;
        }
      }
      if (best == free_.size() || (budget_ && free_[best].capacity() > Fitting(n))) return b;
      b = std::move(free_[best]);
      free_[best] = std::move(free_.back());
      free_.pop_back();
      cached_bytes_ -= b.capacity();
    }
    if (budget_) budget_->GiveFromPool(b.capacity());
    b.Resize(n);
    return b;
  }

  // Takes b, whose memory the caller gives up: kept for the next message,
  // or freed at once when the pool does not keep it. (A frame's buffer must
  // not live on unseen, say in a job that still holds the frame, while the
  // budget counts its bytes as given back.)
  void Recycle(Buffer b) {
    const size_t capacity = b.capacity();
    // Buffers under 64 KiB are cheap to allocate; do not keep them.
    if (capacity < (64u << 10)) return;
    if (idle_) idle_->NoteReturned(capacity);
    if (capacity > kLargestPooledBuffer) return;
    Buffer dropped;  // freed, and given back to the budget, after the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cached_bytes_ + capacity > max_bytes_) return;
      size_t smallest = free_.size();
      if (free_.size() >= max_buffers_) {
        // Drop the smallest one to keep the large ones, which are the costly ones.
        smallest = 0;
        for (size_t i = 1; i < free_.size(); ++i) {
          if (free_[i].capacity() < free_[smallest].capacity()) smallest = i;
        }
        if (free_[smallest].capacity() >= capacity) return;
      }
      if (budget_ && !budget_->TakeForPool(capacity)) return;
      if (smallest != free_.size()) {
        dropped = std::move(free_[smallest]);
        cached_bytes_ -= dropped.capacity();
        free_[smallest] = std::move(free_.back());
        free_.pop_back();
      }
      b.Clear();
      cached_bytes_ += capacity;
      free_.push_back(std::move(b));
    }
    if (budget_ && dropped.capacity() > 0) budget_->GiveFromPool(dropped.capacity());
  }

  // Frees every kept buffer.
  void ReleaseAll() {
    std::vector<Buffer> drop;
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      drop.swap(free_);
      bytes = cached_bytes_;
      cached_bytes_ = 0;
    }
    drop.clear();
    if (budget_) budget_->GiveFromPool(bytes);
  }

  size_t cached_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return cached_bytes_;
  }

 private:
  // The largest buffer handed out for n bytes when a budget counts them.
  static size_t Fitting(size_t n) { return n + n / 4 + (64u << 10); }

  std::mutex mu_;
  std::vector<Buffer> free_;
  size_t cached_bytes_ = 0;
  size_t max_buffers_;
  size_t max_bytes_;
  IdleRelease* idle_ = nullptr;
  MemoryBudget* budget_ = nullptr;
};

}  // namespace internal
}  // namespace pbrpc
