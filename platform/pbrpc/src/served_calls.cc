/*
 * Keeps a connection's served calls in a map by id under mu_, copying the map's size into size_
 * after each change so Size can read it without the lock. Cancel and CancelAll take each call's
 * cancel callback through ControllerAccess while the table lock is held, and return the callbacks
 * for the caller to run outside it.
 */
#include "served_calls.h"

#include "controller_access.h"

namespace pbrpc {
namespace internal {

void ServedCalls::Add(ServerCall* call) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call with the same id replaces the first entry.
  calls_[call->id] = call;
  size_ = calls_.size();
}

void ServedCalls::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(id);
  size_ = calls_.size();
}

google::protobuf::Closure* ServedCalls::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return nullptr;
  return ControllerAccess::TakeCancelCallback(&it->second->cntl, true);
}

std::vector<google::protobuf::Closure*> ServedCalls::CancelAll() {
  std::vector<google::protobuf::Closure*> callbacks;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& kv : calls_) {
    if (auto* cb = ControllerAccess::TakeCancelCallback(&kv.second->cntl, true)) {
      callbacks.push_back(cb);
    }
  }
  return callbacks;
}

}  // namespace internal
}  // namespace pbrpc
