// One blocking call through a generated stub, and the status it ends with.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <string>
#include <utility>

#include "pbrpc/common.h"
#include "pbrpc/rpc_controller.h"

namespace pbrpc {

// How a blocking call ended: ok, or failed with an ErrorCode value and the
// controller's error text. A small value; the default one is ok.
class CallStatus {
 public:
  CallStatus() = default;
  CallStatus(int error_code, std::string error_text)
      : error_code_(error_code), error_text_(std::move(error_text)) {}
  // The outcome of the call that controller carried last.
  static CallStatus Of(const RpcController& controller) {
    return controller.Failed() ? CallStatus(controller.ErrorCode(), controller.ErrorText())
                               : CallStatus();
  }

  // True when the response holds the answer.
  bool ok() const { return error_code_ == RPC_SUCCESS; }
  // RPC_SUCCESS when ok, else why the call failed (RPC_ERROR_TIMEOUT, ...).
  int error_code() const { return error_code_; }
  // Empty when ok; else the text the library or the service gave.
  const std::string& error_text() const { return error_text_; }

 private:
  int error_code_ = RPC_SUCCESS;
  std::string error_text_;
};

// Calls (stub->*method)(request) with a controller of its own that carries
// timeout_ms (0 or less: the channel's default) and asks for the response
// compressed with response_compress (a CompressType value), and waits for the
// end of the call: the answer, a failure or the time-out. The response is
// only to be read when the status is ok.
//
// Thread: any thread, also several at once on one stub, as its channel
// allows; the calling thread blocks until the call ends. Ownership: stub,
// request and response stay the caller's and must outlive the call; stub
// must not be null. No log line: what a failure means is the caller's to say.
template <class Stub, class Request, class Response>
CallStatus BlockingCall(Stub* stub,
                        void (Stub::*method)(google::protobuf::RpcController*, const Request*,
                                             Response*, google::protobuf::Closure*),
                        const Request& request, Response* response, int64_t timeout_ms,
                        int response_compress = CompressTypeNone) {
  RpcController controller;
  controller.SetTimeout(timeout_ms);
  controller.SetResponseCompressType(response_compress);
  (stub->*method)(&controller, &request, response, nullptr);
  return CallStatus::Of(controller);
}

}  // namespace pbrpc
