// How tests name the methods of a stand-in: through the generated service
// class, so that a renamed or misspelled method fails to compile.
//
//   constexpr auto kLogin = standin::Method(&hubserver::HubServerService::Login);
//   control().Respond(kLogin, login_rsp, {{"username", "alice"}});  // payload must be a LoginRsp
//   for (const hubserver::LoginReq& r : control().Requests(kLogin)) ...
//
// The typed method carries the request and response types of the generated
// method, so the control client also checks at compile time that an answer
// is of the method's response type and parses recorded requests as the
// method's request type. Text names ("package.Service.Method") still work
// where no generated class is at hand (standinctl, "*" for every method);
// the stand-in refuses a rule for a method that it does not host.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <string>
#include <utility>

namespace standin {

namespace detail {

// A channel that only notes which method a generated stub called.
class MethodCatcher : public google::protobuf::RpcChannel {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController*, const google::protobuf::Message*,
                  google::protobuf::Message*, google::protobuf::Closure*) override {
    caught = method;
  }
  const google::protobuf::MethodDescriptor* caught = nullptr;
};

}  // namespace detail

// One method of a generated service, with its request and response types.
template <typename Service, typename Request, typename Response>
class TypedMethod {
 public:
  using Member = void (Service::*)(google::protobuf::RpcController*, const Request*, Response*,
                                   google::protobuf::Closure*);

  constexpr explicit TypedMethod(Member member) : member_(member) {}

  // The method's descriptor: the generated stub of the service passes it to
  // its channel when the member is called.
  const google::protobuf::MethodDescriptor* descriptor() const {
    detail::MethodCatcher catcher;
    typename Service::Stub stub(&catcher);
    (stub.*member_)(nullptr, nullptr, nullptr, nullptr);
    return catcher.caught;
  }
  // "package.Service.Method"
  std::string name() const { return descriptor()->full_name(); }

 private:
  Member member_;
};

// standin::Method(&pkg::SomeService::SomeMethod)
template <typename Service, typename Request, typename Response>
constexpr TypedMethod<Service, Request, Response> Method(void (Service::*member)(
    google::protobuf::RpcController*, const Request*, Response*, google::protobuf::Closure*)) {
  return TypedMethod<Service, Request, Response>(member);
}

// The full name of a method as the control service takes it: from a typed
// method or from text. Empty stands for every method where a call
// allows it (Calls, Clear).
class MethodName {
 public:
  MethodName() = default;
  MethodName(const char* name) : name_(name) {}             // NOLINT: implicit on purpose
  MethodName(std::string name) : name_(std::move(name)) {}  // NOLINT
  template <typename S, typename Req, typename Rsp>
  MethodName(const TypedMethod<S, Req, Rsp>& method) : name_(method.name()) {}  // NOLINT

  const std::string& str() const { return name_; }
  bool empty() const { return name_.empty(); }

 private:
  std::string name_;
};

}  // namespace standin
