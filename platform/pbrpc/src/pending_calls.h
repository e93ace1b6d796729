// The calls that this side of a connection started and whose answers it
// waits for: one PendingCall per call, in the connection's PendingCalls
// table until one party claims it.
//
// The life of a pending call is told at the top of connection.h.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "deadline_queue.h"
#include "frame_reader.h"
#include "pbrpc/rpc_controller.h"

namespace pbrpc {
namespace internal {

struct PendingCall {
  uint64_t id = 0;
  RpcController* cntl = nullptr;
  google::protobuf::Message* response = nullptr;
  google::protobuf::Closure* done = nullptr;  // null: a caller blocks on cv
  std::atomic<bool> sent{false};              // request fully handed to the socket
  // Asynchronous calls: the entry in the owner's deadline queue (0: none,
  // or it fired).
  DeadlineQueue::TimePoint deadline;
  uint64_t deadline_id = 0;
  // A large answer still to be parsed, by the blocked caller itself.
  std::unique_ptr<LargeFrame> unparsed;

  // Blocking calls: marks the call finished and wakes its caller. The
  // caller may return as soon as it sees the mark; whoever calls this holds
  // a reference that keeps the call alive for the notification.
  void Wake();
  // Returns once the answer is near or a short poll is over: from a near
  // peer the answer often comes within it, and a caller that never slept
  // needs no wake-up, which costs more than the poll.
  void PollForAnswer() const;
  // Blocks until finished or the library's clock passes deadline; false on
  // a time-out (the call is then still unfinished).
  bool WaitFinished(DeadlineQueue::TimePoint deadline);
  // Blocks until finished, however long.
  void WaitFinished();

  // While the calling thread still reads the request's memory, the call is
  // not completed: an outcome that comes in that time is kept here. True
  // when it was kept (the caller of Complete stops there).
  bool DeferWhileRequestHeld(int code, const std::string& text);
  // The calling thread lets the request go. True, with the kept outcome,
  // when one was deferred meanwhile (the caller then completes the call).
  bool ReleaseRequest(int* code, std::string* text);
  // Set before anyone can complete the call (its done may free the request).
  void HoldRequest() { holds_request_ = true; }

 private:
  std::mutex mu_;  // guards the fields below (and the wake-up)
  std::condition_variable cv_;
  bool finished_ = false;
  std::atomic<bool> answered_{false};  // set after finished_, polled without the lock
  // Changed under mu_; read without it first, so that calls with a copied
  // request (nearly all) take no extra lock when they end.
  std::atomic<bool> holds_request_{false};
  bool deferred_ = false;
  int deferred_code_ = 0;
  std::string deferred_text_;
};

// The table of a connection's pending calls, by call id.
class PendingCalls {
 public:
  // Adds call and then runs also() under the table's lock. False when the
  // table is closed: code and reason then say why (also() did not run).
  template <typename Also>
  bool Add(const std::shared_ptr<PendingCall>& call, Also&& also, int* code, std::string* reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      *code = close_code_;
      *reason = close_reason_;
      return false;
    }
    calls_.emplace(call->id, call);
    also();
    return true;
  }
  // Takes a call out of the table; false when another party claimed it.
  bool Claim(uint64_t id, std::shared_ptr<PendingCall>* call);
  // Closes the table: later Adds fail with code and reason. Returns the
  // calls that were in it, for the caller to complete.
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> Close(int code,
                                                                   const std::string& reason);

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> calls_;
  bool closed_ = false;
  int close_code_ = 0;
  std::string close_reason_;
};

// Next call id, unique in the process.
uint64_t NextCallId();

}  // namespace internal
}  // namespace pbrpc
