// The test side of the control service: sets answers and failures on a
// running stand-in and reads back the calls it received.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pbrpc/pbrpc.h"
#include "standin/method.h"
#include "standin_control.pb.h"
#include "standinkit_export.h"

namespace standin {

// Conditions on request fields, as (field path, value as text) pairs. A path
// names fields joined by "." into sub-messages and ends on a scalar field;
// an enum is written by its value name, a bool as "true" or "false".
using Matches = std::vector<std::pair<std::string, std::string>>;

// What a test learns when the stand-in refuses a control request (a rule
// that could never match, calls of a method that it does not host) or does
// not answer it, and when a stand-in that StandinProcess ends did not end
// cleanly (standin/process.h). The handler runs on the thread that made the
// request or ended the process; the request itself also returns -1, false
// or nothing. The default handler writes the message to standard error; in
// a GoogleTest program declared with STANDIN (kelmora_add_test), and in one
// that includes standin/fixture.h, it fails the running test instead.
using ControlErrorHandler = std::function<void(const std::string& message)>;
// Sets the handler of every control client and stand-in process of the
// process; returns the one it replaces.
STANDINKIT_EXPORT ControlErrorHandler SetControlErrorHandler(ControlErrorHandler handler);

// Methods are named by a typed method (standin/method.h), which makes a
// rename a compile error and checks answer and request types, or by text.
// The stand-in refuses, with a message that says why:
//   - a method that no hosted service has ("*" stands for every method, but
//     cannot Respond);
//   - a match path that names no field of the method's request, ends on a
//     sub-message, or a value that the field cannot hold (an integer that is
//     not a number, an enum value that does not exist);
//   - a Respond payload of another type than the method's response;
//   - times other than -1 or a count of at least 1.
class STANDINKIT_EXPORT ControlClient {
 public:
  explicit ControlClient(const std::string& address);
  ~ControlClient();

  // Each returns the rule's id, or -1 when the stand-in refused the rule or
  // did not answer (the error handler has then been told why).
  int Respond(const MethodName& method, const google::protobuf::Message& response,
              const Matches& matches = {}, int times = -1, int delay_ms = 0);
  template <typename S, typename Req, typename Rsp>
  int Respond(const TypedMethod<S, Req, Rsp>& method, const Rsp& response,
              const Matches& matches = {}, int times = -1, int delay_ms = 0) {
    return Respond(MethodName(method), static_cast<const google::protobuf::Message&>(response),
                   matches, times, delay_ms);
  }
  // An answer of another type than the typed method's response does not
  // compile.
  template <typename S, typename Req, typename Rsp, typename Other>
  int Respond(const TypedMethod<S, Req, Rsp>& method, const Other& response,
              const Matches& matches = {}, int times = -1, int delay_ms = 0) = delete;
  int Fail(const MethodName& method, const std::string& error_text, const Matches& matches = {},
           int times = -1);
  int Drop(const MethodName& method, const Matches& matches = {}, int times = -1);
  // Answers as usual, but only after delay_ms.
  int Delay(const MethodName& method, int delay_ms, const Matches& matches = {}, int times = -1);
  int AddRule(const kelmora::standin::Rule& rule);
  // Forgets the rules of one method, or every rule when empty.
  bool Clear(const MethodName& method = MethodName());

  // Calls received (of one method, or all when empty), oldest first.
  std::vector<kelmora::standin::CallRecord> Calls(const MethodName& method = MethodName(),
                                                  bool clear = false);
  // The requests of one method, parsed as M.
  template <typename M>
  std::vector<M> Requests(const MethodName& method) {
    std::vector<M> out;
    for (const auto& c : Calls(method)) {
      M m;
      m.ParsePartialFromString(c.request());
      out.push_back(std::move(m));
    }
    return out;
  }
  // The requests of a typed method, parsed as its request type (naming the
  // type is optional and must then be that type).
  template <typename M = void, typename S, typename Req, typename Rsp>
  std::vector<Req> Requests(const TypedMethod<S, Req, Rsp>& method) {
    static_assert(std::is_void<M>::value || std::is_same<M, Req>::value,
                  "recorded requests are of the method's request type");
    return Requests<Req>(MethodName(method));
  }

  bool DropConnections();
  // False when the stand-in did not answer; a probe of whether it runs, so
  // the error handler is not told.
  bool Status(kelmora::standin::StatusRsp* status);

 private:
  // False (after telling the error handler) when the request failed.
  bool Check(const char* request, const pbrpc::RpcController& cntl);

  std::string address_;
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<kelmora::standin::StandinControl_Stub> stub_;
};

}  // namespace standin
