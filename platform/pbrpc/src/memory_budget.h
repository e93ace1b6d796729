// The bytes that a server holds for its peers, counted against one
// server-wide limit: requests read and not yet done with, and answers built
// and not yet written. A connection that would take the budget over the
// limit is not read on until bytes come back: answers that are written,
// requests that are done with, connections that close.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace pbrpc {
namespace internal {

// The bytes of answers that one connection holds in a budget: built, and
// not yet written to its peer (or let go when the connection closes). Kept
// by the connection and changed only through the budget. While it holds
// any, the connection does not pass alone over the limit (MemoryBudget).
class HeldAnswers {
 public:
  size_t bytes() const { return bytes_.load(); }

 private:
  friend class MemoryBudget;
  std::atomic<size_t> bytes_{0};
};

// Over the limit, a connection may still pass alone, one frame at a time,
// when nothing else would give bytes back, so that waiting never waits for
// ever: a request when no request is held, a read when nothing but answers
// is held (one frame larger than the whole budget passes so too). Answers
// whose peers read nothing never give their bytes back; a connection that
// holds answers itself (own) does not pass alone, so that a peer that does
// not read its answers stops only its own connection, and the bytes it
// holds stay within the budget. Such a connection waits holding nothing
// else of the budget: a request whose frame already holds bytes of it is
// taken with own null, as if the connection held no answers.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // Room for a read buffer: takes n bytes when they fit under the limit,
  // or when the connection passes alone.
  bool TakeForRead(size_t n, const HeldAnswers* own) { return Take(n, false, own); }
  // Room for a whole request: as TakeForRead. The request counts as held
  // until EndRequest.
  bool TakeForRequest(size_t n, const HeldAnswers* own) { return Take(n, true, own); }
  // Gives n bytes of reads or requests back.
  void Give(size_t n);
  // A request of TakeForRequest is done with (its bytes go back by Give).
  void EndRequest();
  // An answer of n bytes to own's peer was built: it is taken whatever the
  // limit, so that building an answer never waits (a full budget stops the
  // reading of requests instead), and held until GiveAnswer.
  void TakeForAnswer(size_t n, HeldAnswers* own);
  // n bytes of own's answers were written, or let go.
  void GiveAnswer(size_t n, HeldAnswers* own);
  // Runs resume once, on the thread of a later Give, GiveAnswer or
  // EndRequest (or at once), when n bytes may be taken (for a request when
  // request is true) with own, which must outlive the wait. Keep it short:
  // it should only post work.
  void WaitForRoom(size_t n, bool request, const HeldAnswers* own, std::function<void()> resume);

  size_t used() const { return used_.load(); }

 private:
  bool Take(size_t n, bool request, const HeldAnswers* own);
  bool Fits(size_t used, size_t n, bool request, const HeldAnswers* own) const;
  void WakeThoseThatFit();

  struct Waiter {
    size_t need;
    bool request;
    const HeldAnswers* own;
    std::function<void()> resume;
  };

  const size_t limit_;
  // used_ counts every byte taken, answers_ those of answers. An answer
  // enters used_ first and leaves it last, so that answers_ never exceeds
  // it.
  std::atomic<size_t> used_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;  // guards waiters_; held alone
  std::vector<Waiter> waiters_;
};

}  // namespace internal
}  // namespace pbrpc
