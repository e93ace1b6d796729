// The library's one way into RpcController's call state: the outcome of a
// call, its links to the call in flight (client side) and the cancellation
// state of a served call (server side). Nothing else in the library touches
// the controller's private members.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <mutex>
#include <string>

#include "pbrpc/rpc_controller.h"

namespace pbrpc {

class ControllerAccess {
 public:
  // ---- client side ----

  // Clears the outcome of a previous call before a new one starts.
  static void ClearOutcome(RpcController* c) {
    c->failed_ = false;
    c->error_code_ = RPC_SUCCESS;
    c->error_text_.clear();
    c->request_sent_ = false;
  }
  // Fails a call that never left this process.
  static void FailUnsent(RpcController* c, int code, const std::string& text) {
    c->SetFailure(code, text);
    c->request_sent_ = false;
  }
  // Links the controller to the call in flight and to what carries it
  // (StartCancel and SetStreamLoginState follow the links).
  static void Link(RpcController* c, const std::shared_ptr<internal::PendingCall>& call,
                   const std::weak_ptr<internal::Connection>& conn,
                   const std::shared_ptr<internal::Endpoint>& endpoint) {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->pending_ = call;
    c->connection_ = conn;
    c->endpoint_ = endpoint;
  }
  // The call is over: StartCancel has nothing left to cancel.
  static void UnlinkCall(RpcController* c) {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->pending_.reset();
  }
  // The outcome of a call that reached a connection. remote is the peer's
  // address when the connection was established (null otherwise); it is
  // moved into the controller.
  static void SetOutcome(RpcController* c, int code, const std::string& text, bool request_sent,
                         std::string* remote) {
    c->request_sent_ = request_sent;
    if (remote) c->remote_address_ = std::move(*remote);
    if (code != RPC_SUCCESS) c->SetFailure(code, text);
  }
  // Fails a call whose answer arrived but could not be read.
  static void SetFailure(RpcController* c, int code, const std::string& text) {
    c->SetFailure(code, text);
  }

  // ---- server side ----

  // Readies the controller handed to a service method.
  static void InitServed(RpcController* c, const std::string& remote,
                         const std::weak_ptr<internal::Connection>& conn, int64_t timeout_ms,
                         int response_compress) {
    c->remote_address_ = remote;
    c->connection_ = conn;
    c->timeout_ms_ = timeout_ms;
    c->response_compress_ = response_compress;
  }
  // Takes the callback of NotifyOnCancel (null when none); with cancel the
  // call is marked cancelled first, so a later NotifyOnCancel runs at once.
  static google::protobuf::Closure* TakeCancelCallback(RpcController* c, bool cancel) {
    std::lock_guard<std::mutex> lock(c->mu_);
    if (cancel) c->canceled_ = true;
    google::protobuf::Closure* cb = c->cancel_callback_;
    c->cancel_callback_ = nullptr;
    return cb;
  }
};

}  // namespace pbrpc
