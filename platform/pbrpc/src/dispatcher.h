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

#include "idle_release.h"

namespace pbrpc {
namespace internal {

// Cleared message objects of one type, kept so that a message with large
// strings keeps their capacity for the next call. Bounded in count, in the
// size of one message and in bytes; emptied when idle. Thread-safe.
class MessagePool {
 public:
  // Larger messages are deleted, not kept.
  static constexpr size_t kMaxKeptMessage = 16u << 20;

  explicit MessagePool(const google::protobuf::Message* prototype) : prototype_(prototype) {}
  ~MessagePool();
  google::protobuf::Message* Acquire();
  // Gives m back; bytes is about what it holds (its serialised size).
  void Recycle(google::protobuf::Message* m, size_t bytes);
  // Deletes every kept message.
  void ReleaseAll();
  // Told of every large message that comes back (not owned; set before use).
  void SetIdleRelease(IdleRelease* idle) { idle_ = idle; }

 private:
  static constexpr size_t kMaxKept = 16;
  static constexpr size_t kMaxKeptBytes = 64u << 20;
  struct Kept {
    google::protobuf::Message* message;
    size_t bytes;
  };
  const google::protobuf::Message* prototype_;
  std::mutex mu_;
  std::vector<Kept> free_;
  size_t kept_bytes_ = 0;
  IdleRelease* idle_ = nullptr;
};

struct MethodEntry {
  google::protobuf::Service* service;
  const google::protobuf::MethodDescriptor* method;
  MessagePool requests;
  MessagePool responses;
  MethodEntry(google::protobuf::Service* s, const google::protobuf::MethodDescriptor* m)
      : service(s),
        method(m),
        requests(&s->GetRequestPrototype(m)),
        responses(&s->GetResponsePrototype(m)) {}
};

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();  // deletes the services it owns

  bool Register(google::protobuf::Service* service, bool take_ownership);
  // The message pools of services registered from now on tell idle of the
  // large messages that come back (set before the first Register).
  void SetIdleRelease(IdleRelease* idle) { idle_ = idle; }
  // Empties the message pools of every method.
  void ReleasePooled();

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
  IdleRelease* idle_ = nullptr;
};

}  // namespace internal
}  // namespace pbrpc
