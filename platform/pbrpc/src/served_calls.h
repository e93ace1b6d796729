// The calls that this side of a connection serves: one ServerCall per
// request handed to a service method, in the connection's ServedCalls table
// from the moment the request is read until the method runs done.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dispatcher.h"
#include "pbrpc/rpc_controller.h"

namespace pbrpc {
namespace internal {

class Connection;
class ConnectionOwner;

// A call this side serves; it is the done closure handed to the method,
// which deletes it by running it.
struct ServerCall : public google::protobuf::Closure {
  std::shared_ptr<ConnectionOwner> owner;  // keeps the method's pools alive
  std::shared_ptr<Connection> conn;
  uint64_t id = 0;
  MethodEntry* entry = nullptr;
  google::protobuf::Message* request = nullptr;
  google::protobuf::Message* response = nullptr;
  uint8_t response_compress = 0;
  // About what the request and the response hold (their serialised sizes),
  // for the message pools.
  size_t request_bytes = 0;
  size_t response_bytes = 0;
  // Bytes of the owner's budget that the call holds (as kCall): while its
  // request is parsed, its frame, a compressed body's inflated bytes, and
  // its messages; then only its request (request_charge) and its response
  // (the rest), the response as large as the request until the method is
  // done and its answer takes over the bytes.
  size_t charged = 0;
  size_t after_parse = 0;
  size_t request_charge = 0;
  // The request is parsed: gives back what parsing needed of the budget.
  void ReleaseFrame();
  // The method is done with the request: the message goes back to its pool
  // and its bytes to the budget.
  void DropRequest();
  RpcController cntl;
  // Answers the caller (unless the connection closed) and ends the call.
  void Run() override;
  // Ends the call: gives its messages and its budget back, deletes it.
  void Discard();
};

// The table of a connection's served calls, by call id. Its lock is taken
// before the lock of a served call's controller, never after.
class ServedCalls {
 public:
  void Add(ServerCall* call);
  void Remove(uint64_t id);
  // The caller cancelled call id: marks it cancelled and returns the
  // callback its method asked for (null when none, or no such call).
  google::protobuf::Closure* Cancel(uint64_t id);
  // The connection closed: every served call has lost its caller and counts
  // as cancelled. Returns the callbacks to run.
  std::vector<google::protobuf::Closure*> CancelAll();
  // How many calls the table holds. Any thread, without the lock; read
  // with sequential consistency, for the handshake that stops and resumes
  // a connection's reading (Connection::waiting_calls_).
  size_t Size() const { return size_.load(); }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, ServerCall*> calls_;
  std::atomic<size_t> size_{0};  // calls_.size(), changed under mu_
};

}  // namespace internal
}  // namespace pbrpc
