// The asynchronous call of the data-manager service (image analysis,
// server-side copies): the call returns at once; the completion runs once,
// on a thread of the RPC library, with the call's controller, a copy of the
// caller's argument and the response. The call owns the controller and the
// response and frees them after the completion; no time-out is set (the
// channel's default applies).
//
// Every call holds a ticket of the facade's AsyncCalls while in flight, so
// that the facade's destructor waits for it; a completion that arrives after
// the facade has gone frees its objects and runs nothing else. A call
// without a channel completes at once, on the calling thread, with a
// controller that never sent its request.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <utility>

#include "core/AsyncCalls.h"
#include "core/ServiceCall.h"

namespace dvdm {

template <class Rsp, class Bound, class Completion>
class AsyncCompletion : public google::protobuf::Closure {
 public:
  AsyncCompletion(std::unique_ptr<AsyncCalls::Ticket> ticket, Bound bound, Completion completion)
      : ticket_(std::move(ticket)),
        cntl_(new pbrpc::RpcController),
        rsp_(new Rsp),
        bound_(std::move(bound)),
        completion_(std::move(completion)) {}

  void Run() override {
    ticket_->complete([this] { completion_(cntl_.get(), bound_, rsp_.get()); });
    delete this;
  }

  pbrpc::RpcController* controller() { return cntl_.get(); }
  Rsp* response() { return rsp_.get(); }

 private:
  std::unique_ptr<AsyncCalls::Ticket> ticket_;
  std::unique_ptr<pbrpc::RpcController> cntl_;
  std::unique_ptr<Rsp> rsp_;
  Bound bound_;
  Completion completion_;
};

// completion: void(pbrpc::RpcController*, const Bound&, Rsp*).
template <class Stub, class Req, class Rsp, class Bound, class Completion>
void callAsync(pbrpc::RpcChannel* channel, AsyncCalls& calls, const Rpc<Stub, Req, Rsp>& rpc,
               const Req& req, Bound bound, Completion completion) {
  std::unique_ptr<AsyncCalls::Ticket> ticket = calls.begin();
  if (!ticket) return;  // the facade is going away
  auto* done = new AsyncCompletion<Rsp, Bound, Completion>(std::move(ticket), std::move(bound),
                                                           std::move(completion));
  if (!channel) {
    done->Run();
    return;
  }
  Stub stub(channel);
  (stub.*rpc.method)(done->controller(), &req, done->response(), done);
}

}  // namespace dvdm
