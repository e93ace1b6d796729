// One synchronous call through a generated stub, as the desktop makes them: a
// fresh controller with the call's time-out (and response compression), no
// completion closure, and the controller's verdict.
#pragma once

#include <google/protobuf/service.h>

#include <string>

#include "pbrpc/pbrpc.h"

namespace desk {

template <typename Stub, typename Request, typename Response>
bool callStub(Stub* stub,
              void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                   google::protobuf::Closure*),
              const Request& request, Response* response, int timeoutMs,
              int responseCompress = pbrpc::CompressTypeNone, std::string* errorText = nullptr) {
  pbrpc::RpcController controller;
  controller.SetTimeout(timeoutMs);
  controller.SetResponseCompressType(responseCompress);
  (stub->*method)(&controller, &request, response, nullptr);
  if (!controller.Failed()) return true;
  if (errorText) *errorText = controller.ErrorText();
  return false;
}

}  // namespace desk
