// The asynchronous calls of one facade that are in flight, so that their
// completions never reach a destroyed facade.
//
// A call that goes out holds a Ticket; its completion runs its body through
// the ticket. The facade's destructor calls close(): it waits, up to a bound,
// until every ticket has ended, then closes; a completion that comes later
// runs no body (it only frees what its call made), and close() returns only
// once no body runs any more.
//
// Threads: begin() on any thread, complete() on the RPC library's threads,
// close() on the destroying thread. Lock order: mu_ only; bodies run without
// it, so a body may start another call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "dvcommon/Clock.h"

namespace dvdm {

class AsyncCalls : public std::enable_shared_from_this<AsyncCalls> {
 public:
  class Ticket {
   public:
    ~Ticket();  // the call ends (with or without its body having run)
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Runs body when the owner still stands; false when it was closed.
    bool complete(const std::function<void()>& body);

   private:
    friend class AsyncCalls;
    explicit Ticket(std::shared_ptr<AsyncCalls> calls) : calls_(std::move(calls)) {}
    std::shared_ptr<AsyncCalls> calls_;
  };

  // A call goes out; null once closed (the call must not be sent then).
  std::unique_ptr<Ticket> begin();

  // Waits up to bound for the calls in flight to end, then closes and waits
  // for bodies that run at that moment. Returns the calls still in flight.
  int close(dvcommon::Clock::Duration bound);

  int inFlight() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int in_flight_ = 0;
  int running_ = 0;  // bodies running now
};

}  // namespace dvdm
