// Byte buffers that are reused instead of freed, so that large messages do
// not pay for fresh pages on every call.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace pbrpc {
namespace internal {

// A growable byte array whose new bytes are left uninitialised.
class Buffer {
 public:
  Buffer() = default;
  // A moved-from buffer is empty (size and capacity 0), never a capacity
  // without memory.
  Buffer(Buffer&& o) noexcept
      : data_(std::move(o.data_)), capacity_(o.capacity_), size_(o.size_) {
    o.capacity_ = o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      data_ = std::move(o.data_);
      capacity_ = o.capacity_;
      size_ = o.size_;
      o.capacity_ = o.size_ = 0;
    }
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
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
    data_.reset();
    capacity_ = size_ = 0;
  }

 private:
  void Grow(size_t n, size_t keep) {
    size_t cap;
    if (n > (1u << 20)) {
      cap = (n + 0xFFFF) & ~size_t(0xFFFF);  // large: what is asked, in 64 KiB steps
    } else {
      cap = capacity_ ? capacity_ : 4096;
      while (cap < n) cap *= 2;
    }
    std::unique_ptr<char[]> next(new char[cap]);
    if (keep > capacity_) keep = capacity_;
    if (keep) std::memcpy(next.get(), data_.get(), keep);
    data_ = std::move(next);
    capacity_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// A small cache of released buffers, taken again by the next message of a
// similar size. Bounded in count and in bytes. Thread-safe.
class BufferPool {
 public:
  explicit BufferPool(size_t max_buffers = 16, size_t max_bytes = 256u << 20)
      : max_buffers_(max_buffers), max_bytes_(max_bytes) {}

  // A buffer of size n (capacity at least n).
  Buffer Acquire(size_t n) {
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
      if (best != free_.size()) {
        Buffer b = std::move(free_[best]);
        free_[best] = std::move(free_.back());
        free_.pop_back();
        cached_bytes_ -= b.capacity();
        b.Resize(n);
        return b;
      }
    }
    Buffer b;
    b.Resize(n);
    return b;
  }

  void Recycle(Buffer&& b) {
    if (b.capacity() == 0) return;
    // Buffers under 64 KiB are cheap to allocate; do not keep them.
    if (b.capacity() < (64u << 10)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_bytes_ + b.capacity() > max_bytes_) return;
    if (free_.size() >= max_buffers_) {
      // Drop the smallest one to keep the large ones, which are the costly ones.
      size_t smallest = 0;
      for (size_t i = 1; i < free_.size(); ++i) {
        if (free_[i].capacity() < free_[smallest].capacity()) smallest = i;
      }
      if (free_[smallest].capacity() >= b.capacity()) return;
      cached_bytes_ -= free_[smallest].capacity();
      free_[smallest] = std::move(free_.back());
      free_.pop_back();
    }
    b.Clear();
    cached_bytes_ += b.capacity();
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
  size_t cached_bytes_ = 0;
  size_t max_buffers_;
  size_t max_bytes_;
};

}  // namespace internal
}  // namespace pbrpc
