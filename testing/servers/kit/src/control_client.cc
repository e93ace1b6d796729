#include "standin/control_client.h"

namespace standin {

using kelmora::standin::Rule;

namespace {
constexpr int kControlTimeoutMs = 5000;

Rule MakeRule(const std::string& method, const Matches& matches, int times) {
  Rule r;
  r.set_method(method);
  for (const auto& m : matches) {
    auto* match = r.add_match();
    match->set_field(m.first);
    match->set_value(m.second);
  }
  r.set_times(times);
  return r;
}
}  // namespace

ControlClient::ControlClient(const std::string& address) {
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

int ControlClient::AddRule(const Rule& rule) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::AddRuleReq req;
  *req.mutable_rule() = rule;
  kelmora::standin::AddRuleRsp rsp;
  stub_->AddRule(&cntl, &req, &rsp, nullptr);
  return cntl.Failed() ? -1 : rsp.id();
}

int ControlClient::Respond(const std::string& method, const google::protobuf::Message& response,
                           const Matches& matches, int times, int delay_ms) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::RESPOND);
  response.SerializePartialToString(r.mutable_response());
  if (delay_ms > 0) r.set_delay_ms(delay_ms);
  return AddRule(r);
}

int ControlClient::Fail(const std::string& method, const std::string& error_text,
                        const Matches& matches, int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::FAIL);
  r.set_error_text(error_text);
  return AddRule(r);
}

int ControlClient::Drop(const std::string& method, const Matches& matches, int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::DROP);
  return AddRule(r);
}

int ControlClient::Delay(const std::string& method, int delay_ms, const Matches& matches,
                         int times) {
  Rule r = MakeRule(method, matches, times);
  r.set_action(Rule::PASS);
  r.set_delay_ms(delay_ms);
  return AddRule(r);
}

bool ControlClient::Clear(const std::string& method) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::ClearRulesReq req;
  if (!method.empty()) req.set_method(method);
  kelmora::standin::Empty rsp;
  stub_->ClearRules(&cntl, &req, &rsp, nullptr);
  return !cntl.Failed();
}

std::vector<kelmora::standin::CallRecord> ControlClient::Calls(const std::string& method,
                                                               bool clear) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::GetCallsReq req;
  if (!method.empty()) req.set_method(method);
  req.set_clear(clear);
  kelmora::standin::GetCallsRsp rsp;
  stub_->GetCalls(&cntl, &req, &rsp, nullptr);
  return {rsp.calls().begin(), rsp.calls().end()};
}

bool ControlClient::DropConnections() {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::Empty req, rsp;
  stub_->DropConnections(&cntl, &req, &rsp, nullptr);
  return !cntl.Failed();
}

bool ControlClient::Status(kelmora::standin::StatusRsp* status) {
  pbrpc::RpcController cntl;
  cntl.SetTimeout(kControlTimeoutMs);
  kelmora::standin::Empty req;
  stub_->Status(&cntl, &req, status, nullptr);
  return !cntl.Failed();
}

}  // namespace standin
