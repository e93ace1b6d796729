#include "dispatcher.h"

#include "log.h"

namespace pbrpc {
namespace internal {

MessagePool::~MessagePool() {
  for (auto* m : free_) delete m;
}

google::protobuf::Message* MessagePool::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto* m = free_.back();
      free_.pop_back();
      return m;
    }
  }
  return prototype_->New();
}

void MessagePool::Recycle(google::protobuf::Message* m) {
  if (!m) return;
  m->Clear();  // keeps the capacity of its strings and repeated fields
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kMaxKept) {
      free_.push_back(m);
      return;
    }
  }
  delete m;
}

Dispatcher::~Dispatcher() {
  for (auto& kv : services_) {
    kv.second->methods.clear();  // pools before their prototypes' service
    if (kv.second->owned) delete kv.second->service;
  }
}

bool Dispatcher::Register(google::protobuf::Service* service, bool take_ownership) {
  if (!service) return false;
  const auto* desc = service->GetDescriptor();
  auto entry = std::make_unique<ServiceEntry>();
  entry->service = service;
  entry->owned = take_ownership;
  for (int i = 0; i < desc->method_count(); ++i) {
    const auto* m = desc->method(i);
    entry->methods.emplace(m->name(), std::make_unique<MethodEntry>(service, m));
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (services_.count(desc->full_name())) {
    Log(LOG_ERROR, "pbrpc: service " + desc->full_name() + " is registered already");
    entry->methods.clear();
    if (take_ownership) delete service;  // it was given away either way
    return false;
  }
  services_.emplace(desc->full_name(), std::move(entry));
  return true;
}

Dispatcher::LookupResult Dispatcher::Find(const std::string& service, const std::string& method,
                                          MethodEntry** entry) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = services_.find(service);
  if (it == services_.end()) return kNoService;
  auto m = it->second->methods.find(method);
  if (m == it->second->methods.end()) return kNoMethod;
  *entry = m->second.get();
  return kFound;
}

}  // namespace internal
}  // namespace pbrpc
