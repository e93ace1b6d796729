/*
 * Holds one call's timeout, compression, failure and cancellation state behind mu_. It reaches the
 * call's connection, pending call and endpoint only through weak pointers, each locked under mu_
 * and then used after mu_ is released. Cancelling runs one way: StartCancel asks the connection to
 * cancel the pending call, while NotifyOnCancel parks a single callback, or runs it at once if the
 * call is already cancelled. SetStreamLoginState records a login mark on the client endpoint, so a
 * later connection can restore it.
 */
#include "pbrpc/rpc_controller.h"

#include "connection.h"

namespace pbrpc {

RpcController::RpcController() = default;

RpcController::~RpcController() {
  // A cancel callback that never ran is released with the controller.
  delete cancel_callback_;
}

// Returns the controller to its fresh state for reuse; a parked cancel callback is deleted, not
// run.
void RpcController::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  timeout_ms_ = 0;
  request_compress_ = CompressTypeNone;
  response_compress_ = CompressTypeNone;
  failed_ = false;
  request_sent_ = false;
  error_code_ = RPC_SUCCESS;
  error_text_.clear();
  remote_address_.clear();
  connection_.reset();
  pending_.reset();
  endpoint_.reset();
  canceled_ = false;
  delete cancel_callback_;
  cancel_callback_ = nullptr;
}

void RpcController::SetFailure(int code, const std::string& text) {
  failed_ = true;
  error_code_ = code;
  error_text_ = text;
}

void RpcController::SetFailed(const std::string& reason) {
  SetFailure(RPC_ERROR_FROM_SERVICE, reason);
}

// Each call bumps login_marks; state 1 sets login_state to 1, and any other value sets it to 0.
void RpcController::SetStreamLoginState(int state, int64_t /*reserved*/) {
  // The pointers are copied under mu_, and ep->mu is taken only after mu_ is released, so the two
  // locks are never held together.
  std::shared_ptr<internal::Endpoint> ep;
  std::shared_ptr<internal::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ep = endpoint_.lock();
    conn = connection_.lock();
  }
  if (!ep) return;  // no call went through a client channel
  std::lock_guard<std::mutex> lock(ep->mu);
  ++ep->login_marks;
  ep->login_state = state == 1 ? 1 : 0;
  if (state == 1) {
    // The connection closed before the mark: restore on the next one.
    if (!conn || conn->IsClosed()) ep->need_relogin = true;
  } else {
    // Any state other than 1 clears a pending relogin, whatever the connection's state.
    ep->need_relogin = false;
  }
}

void RpcController::StartCancel() {
  std::shared_ptr<internal::PendingCall> call;
  std::shared_ptr<internal::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call = pending_.lock();
    conn = connection_.lock();
  }
  // Without both a live pending call and a live connection nothing happens, and canceled_ is not
  // set here.
  if (call && conn) conn->CancelCall(call);
}

bool RpcController::IsCanceled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return canceled_;
}

void RpcController::NotifyOnCancel(google::protobuf::Closure* callback) {
  if (!callback) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Not yet cancelled: the controller takes ownership, deleting any earlier callback it held;
    // otherwise the callback runs at once, after mu_ is released.
    if (!canceled_) {
      delete cancel_callback_;
      cancel_callback_ = callback;
      return;
    }
  }
  callback->Run();
}

std::shared_ptr<google::protobuf::RpcChannel> RpcController::PeerChannel() const {
  std::shared_ptr<internal::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = connection_.lock();
  }
  // No connection, because none was set or it is gone, gives null.
  if (!conn) return nullptr;
  return conn->MakePeerChannel();
}

void RpcController::CloseConnection() {
  std::shared_ptr<internal::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = connection_.lock();
  }
  if (conn) conn->Close(RPC_ERROR_CONNECTION_CLOSED, "pbrpc: connection closed by the service");
}

}  // namespace pbrpc
