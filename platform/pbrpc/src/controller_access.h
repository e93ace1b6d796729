// Library-internal access to the private state of RpcController.
#pragma once

#include <string>

#include "pbrpc/rpc_controller.h"

namespace pbrpc {

class ControllerAccess {
 public:
  // Fails a call that never left this process.
  static void Fail(RpcController* c, int code, const std::string& text) {
    c->SetFailure(code, text);
    c->request_sent_ = false;
  }
  // Clears the outcome of a previous call before a new one starts.
  static void ClearOutcome(RpcController* c) {
    c->failed_ = false;
    c->error_code_ = RPC_SUCCESS;
    c->error_text_.clear();
    c->request_sent_ = false;
  }
};

}  // namespace pbrpc
