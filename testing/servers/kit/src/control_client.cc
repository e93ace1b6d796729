#include "standin/control_client.h"

#include <cstdio>
#include <mutex>

#include "kit_errors.h"
#include "testsupport/wait.h"

namespace standin {

using kelmora::standin::Rule;

namespace {
// The bound of a wait for an event: a stand-in on loopback that is gone
// refuses the connection at once, but one that is alive may take long to
// hand back large call records (ten-mebibyte chunks) under a sanitizer on a
// loaded machine.
constexpr int kControlTimeoutMs = testsupport::kEventWaitMs;

Rule MakeRule(const MethodName& method, const Matches& matches, int times) {
  Rule r;
  r.set_method(method.str());
  for (const auto& m : matches) {
    auto* match = r.add_match();
    match->set_field(m.first);
    match->set_value(m.second);
  }
  r.set_times(times);
  return r;
}

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}

// Prints each report to standard error as "standin: <message>" until SetControlErrorHandler
// replaces it; it is read and written only under HandlerMutex.
ControlErrorHandler& Handler() {
  static ControlErrorHandler handler = [](const std::string& message) {
    std::fprintf(stderr, "standin: %s\n", message.c_str());
  };
  return handler;
}
}  // namespace

// Returns the handler it replaces, so a caller can put it back; an empty handler silences reports,
// since ReportKitError runs only a non-empty one.
ControlErrorHandler SetControlErrorHandler(ControlErrorHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  ControlErrorHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

void ReportKitError(const std::string& message) {
  ControlErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    // The handler is copied under the lock and run after the lock is released, so a handler that
    // itself calls SetControlErrorHandler does not block on the non-recursive mutex.
    handler = Handler();
  }
  if (handler) handler(message);
}

ControlClient::ControlClient(const std::string& address) : address_(address) {
  pbrpc::RpcClientOptions options;
  options.io_threads = 1;
  options.callback_threads = 1;
  client_.reset(new pbrpc::RpcClient(options));
  channel_.reset(new pbrpc::RpcChannel(client_.get(), address));
  stub_.reset(new kelmora::standin::StandinControl_Stub(channel_.get()));
}

ControlClient::~ControlClient() {
  stub_.reset();
  channel_.reset();
  client_.reset();
}

bool ControlClient::Check(const char* request, const pbrpc::RpcController& cntl) {
  if (!cntl.Failed()) return true;
  std::string message =
      cntl.ErrorCode() == pbrpc::RPC_ERROR_FROM_SERVICE
          ? "the stand-in at " + address_ + " refused " + request + ": " + cntl.ErrorText()
          : "no answer from the stand-in at " + address_ + " to " + request + ": " +
                cntl.ErrorText();
  ReportKitError(message);
  return false;
}

int ControlClient::AddRule(const Rule& rule) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::AddRuleReq req;
  *req.mutable_rule() = rule;
  kelmora::standin::AddRuleRsp rsp;
  stub_->AddRule(&cntl, &req, &rsp, nullptr);
  return Check("a rule", cntl) ? rsp.id() : -1;
}

int ControlClient::Respond(const MethodName& method, const google::protobuf::Message& response,
                           const Matches& matches, int times, int delay_ms) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::RESPOND);
  response.SerializePartialToString(r.mutable_response());
  r.set_response_type(response.GetDescriptor()->full_name());
  if (delay_ms > 0) r.set_delay_ms(delay_ms);
  return AddRule(r);
}

int ControlClient::Fail(const MethodName& method, const std::string& error_text,
                        const Matches& matches, int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::FAIL);
  r.set_error_text(error_text);
  return AddRule(r);
}

int ControlClient::Drop(const MethodName& method, const Matches& matches, int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::DROP);
  return AddRule(r);
}

int ControlClient::Delay(const MethodName& method, int delay_ms, const Matches& matches,
                         int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::PASS);
  r.set_delay_ms(delay_ms);
  return AddRule(r);
}

bool ControlClient::Clear(const MethodName& method) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::ClearRulesReq req;
  // An empty method clears every rule; "*" is sent as it is and clears only the rules written for
  // every method.
  if (!method.empty()) req.set_method(method.str());
  kelmora::standin::Empty rsp;
  stub_->ClearRules(&cntl, &req, &rsp, nullptr);
  return Check("clearing rules", cntl);
}

std::vector<kelmora::standin::CallRecord> ControlClient::Calls(const MethodName& method,
                                                               bool clear) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::GetCallsReq req;
  if (!method.empty()) req.set_method(method.str());
  req.set_clear(clear);
  kelmora::standin::GetCallsRsp rsp;
  stub_->GetCalls(&cntl, &req, &rsp, nullptr);
  // On failure the result is empty, the same as when no call was recorded; only the error handler
  // tells the two apart.
  if (!Check("reading calls", cntl)) return {};
  return {rsp.calls().begin(), rsp.calls().end()};
}

bool ControlClient::DropConnections() {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::Empty req, rsp;
  stub_->DropConnections(&cntl, &req, &rsp, nullptr);
  return Check("dropping connections", cntl);
}

bool ControlClient::Status(kelmora::standin::StatusRsp* status) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::Empty req;
  stub_->Status(&cntl, &req, status, nullptr);
  // Unlike the other requests, a failure here is not passed to the error handler; false is all the
  // caller learns.
  return !cntl.Failed();
}

}  // namespace standin
