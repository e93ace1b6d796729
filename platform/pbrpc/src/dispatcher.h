// The services a client or server serves to its peers, with reusable
// request and response objects per method.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pbrpc {
namespace internal {

// Cleared message objects of one type, kept so that a message with large
// strings keeps their capacity for the next call. Thread-safe.
class MessagePool {
 public:
  explicit MessagePool(const google::protobuf::Message* prototype) : prototype_(prototype) {}
  ~MessagePool();
  google::protobuf::Message* Acquire();
  void Recycle(google::protobuf::Message* m);

 private:
  static constexpr size_t kMaxKept = 16;
  const google::protobuf::Message* prototype_;
  std::mutex mu_;
  std::vector<google::protobuf::Message*> free_;
};

struct MethodEntry {
  google::protobuf::Service* service;
  const google::protobuf::MethodDescriptor* method;
  MessagePool requests;
  MessagePool responses;
  MethodEntry(google::protobuf::Service* s, const google::protobuf::MethodDescriptor* m)
      : service(s), method(m),
        requests(&s->GetRequestPrototype(m)), responses(&s->GetResponsePrototype(m)) {}
};

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();  // deletes the services it owns

  bool Register(google::protobuf::Service* service, bool take_ownership);

  enum LookupResult { kFound, kNoService, kNoMethod };
  // Entries live as long as the dispatcher.
  LookupResult Find(const std::string& service, const std::string& method, MethodEntry** entry);

 private:
  struct ServiceEntry {
    google::protobuf::Service* service = nullptr;
    bool owned = false;
    std::unordered_map<std::string, std::unique_ptr<MethodEntry>> methods;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<ServiceEntry>> services_;
};

}  // namespace internal
}  // namespace pbrpc
