// Per-call controller: time-out and compression before a call, the outcome
// after it; on the serving side, the peer and cancellation of the call.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pbrpc/common.h"
#include "pbrpc_export.h"

namespace pbrpc {

class ControllerAccess;
namespace internal {
class Connection;
struct Endpoint;
struct PendingCall;
}  // namespace internal

// One controller per call (or per call of a loop, with Reset() between).
// Client side: set the time-out and compression before the call; after it,
// Failed(), ErrorCode(), ErrorText() and IsRequestSent() tell the outcome.
// Server side: the controller handed to a service method tells the peer's
// address, lets the method fail the call with SetFailed() and reports a
// cancellation by the caller.
class PBRPC_EXPORT RpcController : public google::protobuf::RpcController {
 public:
  RpcController();
  ~RpcController() override;
  RpcController(const RpcController&) = delete;
  RpcController& operator=(const RpcController&) = delete;

  // ---- client side, before the call ----
  // Time-out of the call in milliseconds; 0 or less means the channel's default.
  void SetTimeout(int64_t timeout_ms) { timeout_ms_ = timeout_ms; }
  int64_t Timeout() const { return timeout_ms_; }
  // Compression of the request body, and the compression asked of the peer for
  // the response body (CompressType values; unknown values mean none).
  void SetRequestCompressType(int type) { request_compress_ = type; }
  void SetResponseCompressType(int type) { response_compress_ = type; }
  int RequestCompressType() const { return request_compress_; }
  int ResponseCompressType() const { return response_compress_; }

  // ---- client side, after the call ----
  // Readies the controller for another call: clears the outcome and the
  // time-out and compression settings.
  void Reset() override;
  // True when the call produced no usable response.
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return error_text_; }
  // An ErrorCode value; RPC_SUCCESS when the call did not fail.
  int ErrorCode() const { return error_code_; }
  // False when the call failed before its request left this process
  // (connection refused, bad address, request too large...).
  bool IsRequestSent() const { return request_sent_; }
  // Address of the peer that carried the call ("ip:port"), once connected.
  const std::string& RemoteAddress() const { return remote_address_; }

  // Marks the connection that carried the last call logged in (state 1) or
  // logged out (state 0). When a connection marked logged in closes, the
  // client's re-login callback runs once it is connected again. The second
  // value is kept for callers that pass it and is not used.
  void SetStreamLoginState(int state, int64_t reserved = 0);

  // Ends the call at once with RPC_ERROR_CANCELED (the done closure runs,
  // a blocked caller returns) and tells the peer. No effect once ended.
  void StartCancel() override;

  // ---- server side ----
  // Timeout() and ResponseCompressType() tell what the caller set for the
  // call being served.
  // Fails the call: the caller sees Failed() with this text and
  // RPC_ERROR_FROM_SERVICE. The response is not sent.
  void SetFailed(const std::string& reason) override;
  // True once the caller cancelled the call.
  bool IsCanceled() const override;
  // Runs callback once: when the caller cancels, or after the call ended
  // without cancellation.
  void NotifyOnCancel(google::protobuf::Closure* callback) override;
  // A channel over the connection that carried this call, through which the
  // service can call services the peer serves. Calls on it fail with
  // RPC_ERROR_CONNECTION_CLOSED once that connection is gone.
  std::shared_ptr<google::protobuf::RpcChannel> PeerChannel() const;
  // Closes the connection that carried this call without answering it.
  void CloseConnection();

 private:
  // The library reaches the call state below through this one door.
  friend class ControllerAccess;

  void SetFailure(int code, const std::string& text);

  int64_t timeout_ms_ = 0;
  int request_compress_ = CompressTypeNone;
  int response_compress_ = CompressTypeNone;

  bool failed_ = false;
  bool request_sent_ = false;
  int error_code_ = RPC_SUCCESS;
  std::string error_text_;
  std::string remote_address_;

  // Links to the call in flight and to what carried it; guarded by mu_
  // because StartCancel may come from another thread.
  mutable std::mutex mu_;
  std::weak_ptr<internal::Connection> connection_;
  std::weak_ptr<internal::PendingCall> pending_;
  std::weak_ptr<internal::Endpoint> endpoint_;
  // Server side: cancellation state of the call being served.
  bool canceled_ = false;
  google::protobuf::Closure* cancel_callback_ = nullptr;
};

}  // namespace pbrpc
