/*
 * Keeps the registered services by full name, each method with one pool of request objects and one
 * of response objects. Register builds the method entries first and inserts them under an
 * exclusive lock; Find and ReleasePooled take a shared lock. MessagePool reuses cleared messages
 * up to fixed bounds. When a budget is set, the bytes it keeps move between the budget and the
 * pool.
 */
#include "dispatcher.h"

#include "log.h"

namespace pbrpc {
namespace internal {

MessagePool::~MessagePool() { ReleaseAll(); }

// A kept message's bytes leave the pool's count and go back to the budget, because the caller now
// counts them. An empty pool returns a new message from the prototype with *kept set to 0.
google::protobuf::Message* MessagePool::Acquire(size_t* kept) {
  if (kept) *kept = 0;
  Kept k{nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      k = free_.back();
      free_.pop_back();
      kept_bytes_ -= k.bytes;
    }
  }
  if (!k.message) return prototype_->New();
  if (budget_) budget_->GiveFromPool(k.bytes);
  if (kept) *kept = k.bytes;
  return k.message;
}

void MessagePool::Recycle(google::protobuf::Message* m, size_t bytes) {
  if (!m) return;
  if (idle_) idle_->NoteReturned(bytes);
  // Bounds, for example: a 20 MiB message is deleted. With 10 messages kept totalling 60 MiB, a 5
  // MiB one is also deleted, as 65 MiB would pass kMaxKeptBytes.
  if (bytes <= kMaxKeptMessage) {
    m->Clear();  // keeps the capacity of its strings and repeated fields
    std::lock_guard<std::mutex> lock(mu_);
    // The budget is asked last, so it is charged only when the count and byte bounds already pass.
    if (free_.size() < kMaxKept && kept_bytes_ + bytes <= kMaxKeptBytes &&
        (!budget_ || budget_->TakeForPool(bytes))) {
      free_.push_back(Kept{m, bytes});
      kept_bytes_ += bytes;
      return;
    }
  }
  delete m;
}

// The list is swapped out under the lock and the messages are deleted outside it. All kept bytes
// go back to the budget in one call.
void MessagePool::ReleaseAll() {
  std::vector<Kept> drop;
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop.swap(free_);
    bytes = kept_bytes_;
    kept_bytes_ = 0;
  }
  for (auto& k : drop) delete k.message;
  if (budget_) budget_->GiveFromPool(bytes);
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
  // Method entries are built before the lock is taken, so the exclusive lock covers only the
  // duplicate check and the insert.
  for (int i = 0; i < desc->method_count(); ++i) {
    const auto* m = desc->method(i);
    auto method = std::make_unique<MethodEntry>(service, m);
    method->requests.SetIdleRelease(idle_);
    method->responses.SetIdleRelease(idle_);
    method->requests.SetBudget(budget_);
    method->responses.SetBudget(budget_);
    entry->methods.emplace(m->name(), std::move(method));
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // A second service with the same full name is refused, and the one already registered stays.
  if (services_.count(desc->full_name())) {
    Log(LOG_ERROR, "pbrpc: service " + desc->full_name() + " is registered already");
    entry->methods.clear();
    if (take_ownership) delete service;  // it was given away either way
    return false;
  }
  services_.emplace(desc->full_name(), std::move(entry));
  return true;
}

void Dispatcher::ReleasePooled() {
  // A shared lock is enough, as each pool locks its own list.
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (auto& service : services_) {
    for (auto& method : service.second->methods) {
      method.second->requests.ReleaseAll();
      method.second->responses.ReleaseAll();
    }
  }
}

// *entry is written only on kFound and is left untouched otherwise.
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
