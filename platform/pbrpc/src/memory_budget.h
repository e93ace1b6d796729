// The bytes of requests that a server holds (read and not yet answered),
// counted against one server-wide limit. A connection that would take the
// budget over the limit is not read on until answers give bytes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace pbrpc {
namespace internal {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // Room for a read buffer: takes n bytes when they fit under the limit,
  // or when nothing is taken (one frame larger than the whole budget still
  // passes alone).
  bool TakeForRead(size_t n) { return Take(n, false); }
  // Room for a whole request: as TakeForRead, and also when no request is
  // held (then none would give bytes back, and waiting would wait for
  // ever). The request counts as held until EndRequest.
  bool TakeForRequest(size_t n) { return Take(n, true); }
  // Gives n bytes back.
  void Give(size_t n);
  // A request of TakeForRequest is done with (its bytes go back by Give).
  void EndRequest();
  // Runs resume once, on the thread of a later Give or EndRequest (or at
  // once), when n bytes may be taken (for a request when request is true).
  // Keep it short: it should only post work.
  void WaitForRoom(size_t n, bool request, std::function<void()> resume);

  size_t used() const { return used_.load(); }

 private:
  bool Take(size_t n, bool request);
  bool Fits(size_t used, size_t n, bool request) const;
  void WakeThoseThatFit();

  struct Waiter {
    size_t need;
    bool request;
    std::function<void()> resume;
  };

  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;  // guards waiters_; held alone
  std::vector<Waiter> waiters_;
};

}  // namespace internal
}  // namespace pbrpc
