// The services a client or server serves to its peers, with reusable
// request and response objects per method.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "idle_release.h"
#include "memory_budget.h"

namespace pbrpc {
namespace internal {

// Cleared message objects of one type, kept so that a message with large
// strings keeps their capacity for the next call. Bounded in count, in the
// size of one message and in bytes; emptied when idle. With a memory budget
// (a server's), what it keeps counts against the budget, and it keeps
// nothing that does not fit there. Thread-safe; its lock is a leaf.
class MessagePool {
 public:
  // Larger messages are deleted, not kept.
  static constexpr size_t kMaxKeptMessage = 16u << 20;

  explicit MessagePool(const google::protobuf::Message* prototype) : prototype_(prototype) {}
  ~MessagePool();
  // A cleared message; *kept (when given) tells about what it holds from
  // its earlier use (0 for a new one), which the caller now counts.
  google::protobuf::Message* Acquire(size_t* kept = nullptr);
  // Gives m back; bytes is about what it holds (its serialised size, or
  // more when it held more before).
  void Recycle(google::protobuf::Message* m, size_t bytes);
  // Deletes every kept message.
  void ReleaseAll();
  // Told of every large message that comes back (not owned; set before use).
  void SetIdleRelease(IdleRelease* idle) { idle_ = idle; }
  // The budget that counts what the pool keeps (not owned; it must outlive
  // the pool; set before use).
  void SetBudget(MemoryBudget* budget) { budget_ = budget; }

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
  MemoryBudget* budget_ = nullptr;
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
        responses(&s->GetResponsePrototype(m)),
        flat_request(IsFlat(*m->input_type())) {}

  // The request type has neither repeated, map nor message fields nor
  // extensions: a parsed request holds about its bytes on the wire, and
  // more only through unknown fields at its top (which the message shows).
  const bool flat_request;
  static bool IsFlat(const google::protobuf::Descriptor& type) {
    if (type.extension_range_count() > 0) return false;
    for (int i = 0; i < type.field_count(); ++i) {
      const google::protobuf::FieldDescriptor* f = type.field(i);
      if (f->is_repeated() || f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
        return false;
    }
    return true;
  }

  // About how large a response the method builds for a request of request
  // bytes: as large as the request, or as the method's last response where
  // that was smaller (a method that answers large requests with small
  // responses). Never more than the request, so that no caller makes the
  // calls of others look larger; nor can a small response make another
  // call's answer fail, as a call's room holds an answer as large as its
  // request whatever this says (FrameReader::Judge). Any thread.
  size_t ResponseEstimate(size_t request) const {
    const size_t last = last_response_.load(std::memory_order_relaxed);
    return last == kNone ? request : std::min(last, request);
  }
  // The method answered with a response of n bytes.
  void NoteResponse(size_t n) { last_response_.store(n, std::memory_order_relaxed); }

 private:
  static constexpr size_t kNone = ~size_t(0);
  std::atomic<size_t> last_response_{kNone};
};

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();  // deletes the services it owns

  bool Register(google::protobuf::Service* service, bool take_ownership);
  // The message pools of services registered from now on tell idle of the
  // large messages that come back (set before the first Register).
  void SetIdleRelease(IdleRelease* idle) { idle_ = idle; }
  // The message pools of services registered from now on count what they
  // keep against budget (set before the first Register).
  void SetBudget(MemoryBudget* budget) { budget_ = budget; }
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
  MemoryBudget* budget_ = nullptr;
};

}  // namespace internal
}  // namespace pbrpc
