// A channel to one server address; generated stubs call through it.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pbrpc_export.h"

namespace pbrpc {

class RpcClient;
namespace internal {
class ClientImpl;
struct Endpoint;
}  // namespace internal

struct RpcChannelOptions {
  // Time-out of a call whose controller sets none, in seconds.
  int64_t default_timeout_seconds = 10;
  // Kept for callers that pass a second value; not used.
  int32_t reserved = 0;
};

// CallMethod with a null done closure blocks until the response is filled,
// the call failed or it timed out; with a done closure it returns at once
// and done runs on one of the client's callback threads when the call ends.
// Many threads may call through one channel at the same time. The controller
// must be a pbrpc::RpcController.
class PBRPC_EXPORT RpcChannel : public google::protobuf::RpcChannel {
 public:
  // address is "host:port". The connection opens on the first call.
  RpcChannel(RpcClient* client, const std::string& address,
             const RpcChannelOptions& options = RpcChannelOptions());
  ~RpcChannel() override;

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  const std::string& address() const { return address_; }

 private:
  std::shared_ptr<internal::ClientImpl> client_;
  std::shared_ptr<internal::Endpoint> endpoint_;
  std::string address_;
  RpcChannelOptions options_;
};

}  // namespace pbrpc
