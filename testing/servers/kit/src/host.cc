#include "standin/host.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace standin {

namespace gp = google::protobuf;
using kelmora::standin::Rule;

namespace {

const auto g_started = std::chrono::steady_clock::now();

int64_t MillisSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               g_started)
      .count();
}

// The text of a scalar field, as a test would write it.
std::string ScalarText(const gp::Message& m, const gp::FieldDescriptor* f, int index) {
  const gp::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f))->name();
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return std::string();
  }
  return std::string();
}

// True when the field at path (dot-separated) of m holds value.
bool FieldHolds(const gp::Message& m, const std::string& path, const std::string& value) {
  size_t dot = path.find('.');
  std::string name = path.substr(0, dot);
  const gp::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (!f) return false;
  const gp::Reflection* r = m.GetReflection();
  if (dot != std::string::npos) {
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) return false;
    std::string rest = path.substr(dot + 1);
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (FieldHolds(r->GetRepeatedMessage(m, f, i), rest, value)) return true;
      }
      return false;
    }
    return FieldHolds(r->GetMessage(m, f), rest, value);
  }
  if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) return false;
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      if (ScalarText(m, f, i) == value) return true;
    }
    return false;
  }
  return ScalarText(m, f, 0) == value;
}

}  // namespace

// The rules and the call log, shared by every hosted service.
class RuleBook {
 public:
  int Add(const Rule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    int id = next_id_++;
    rules_.push_back({id, rule});
    return id;
  }
  void Clear(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    if (method.empty()) {
      rules_.clear();
      return;
    }
    std::vector<Entry> kept;
    for (auto& e : rules_) {
      if (e.rule.method() != method) kept.push_back(e);
    }
    rules_.swap(kept);
  }
  // The first rule for the call, used up by one; false when none applies.
  bool Take(const std::string& method, const gp::Message& request, Rule* out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      const Rule& r = it->rule;
      if (r.method() != method && r.method() != "*") continue;
      bool all = true;
      for (const auto& m : r.match()) {
        if (!FieldHolds(request, m.field(), m.value())) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      *out = r;
      if (r.times() > 0) {
        it->rule.set_times(r.times() - 1);
        if (it->rule.times() == 0) rules_.erase(it);
      }
      return true;
    }
    return false;
  }
  void set_recording(bool on) { recording_.store(on); }

  void Record(const std::string& method, const gp::Message& request, const pbrpc::RpcController& cntl) {
    if (!recording_.load()) return;
    kelmora::standin::CallRecord rec;
    rec.set_method(method);
    request.SerializePartialToString(rec.mutable_request());
    rec.set_peer(cntl.RemoteAddress());
    rec.set_timeout_ms(cntl.Timeout());
    rec.set_response_compress(cntl.ResponseCompressType());
    rec.set_at_ms(MillisSinceStart());
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(rec));
  }
  void Calls(const std::string& method, bool clear, kelmora::standin::GetCallsRsp* out) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<kelmora::standin::CallRecord> kept;
    for (auto& c : calls_) {
      if (method.empty() || c.method() == method) {
        *out->add_calls() = c;
        if (!clear) kept.push_back(c);
      } else {
        kept.push_back(c);
      }
    }
    calls_.swap(kept);
  }

  // Runs delayed continuations off the server's worker threads, so that
  // delayed calls do not hold workers while they wait.
  pbrpc::ThreadGroup& delayed() { return delayed_; }

 private:
  struct Entry {
    int id;
    Rule rule;
  };
  std::mutex mu_;
  std::vector<Entry> rules_;
  int next_id_ = 1;
  std::vector<kelmora::standin::CallRecord> calls_;
  std::atomic<bool> recording_{true};
  pbrpc::ThreadGroup delayed_{16, "standin-delay"};
};

namespace {

// Wraps a hosted service: records each call and applies the first rule.
class InterceptService : public gp::Service {
 public:
  InterceptService(gp::Service* inner, std::shared_ptr<RuleBook> rules)
      : inner_(inner), rules_(std::move(rules)) {}
  ~InterceptService() override { delete inner_; }

  const gp::ServiceDescriptor* GetDescriptor() override { return inner_->GetDescriptor(); }
  const gp::Message& GetRequestPrototype(const gp::MethodDescriptor* m) const override {
    return inner_->GetRequestPrototype(m);
  }
  const gp::Message& GetResponsePrototype(const gp::MethodDescriptor* m) const override {
    return inner_->GetResponsePrototype(m);
  }

  void CallMethod(const gp::MethodDescriptor* method, gp::RpcController* controller,
                  const gp::Message* request, gp::Message* response, gp::Closure* done) override {
    auto* cntl = static_cast<pbrpc::RpcController*>(controller);
    rules_->Record(method->full_name(), *request, *cntl);
    Rule rule;
    if (!rules_->Take(method->full_name(), *request, &rule)) {
      inner_->CallMethod(method, controller, request, response, done);
      return;
    }
    if (rule.delay_ms() > 0) {
      int delay = rule.delay_ms();
      rules_->delayed().post([this, rule, delay, method, controller, request, response, done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Apply(rule, method, controller, request, response, done);
      });
      return;
    }
    Apply(rule, method, controller, request, response, done);
  }

 private:
  void Apply(const Rule& rule, const gp::MethodDescriptor* method, gp::RpcController* controller,
             const gp::Message* request, gp::Message* response, gp::Closure* done) {
    auto* cntl = static_cast<pbrpc::RpcController*>(controller);
    switch (rule.action()) {
      case Rule::RESPOND:
        response->ParsePartialFromString(rule.response());
        if (auto* observer = dynamic_cast<AnswerObserver*>(inner_)) {
          observer->Answered(method, cntl, *request, *response);
        }
        done->Run();
        return;
      case Rule::FAIL:
        cntl->SetFailed(rule.error_text());
        done->Run();
        return;
      case Rule::DROP:
        cntl->CloseConnection();
        done->Run();
        return;
      case Rule::PASS:
        inner_->CallMethod(method, controller, request, response, done);
        return;
    }
  }

  gp::Service* inner_;
  std::shared_ptr<RuleBook> rules_;
};

class ControlService : public kelmora::standin::StandinControl {
 public:
  ControlService(std::shared_ptr<RuleBook> rules, StandinHost* host)
      : rules_(std::move(rules)), host_(host) {}

  void AddRule(gp::RpcController*, const kelmora::standin::AddRuleReq* req,
               kelmora::standin::AddRuleRsp* rsp, gp::Closure* done) override {
    rsp->set_id(rules_->Add(req->rule()));
    done->Run();
  }
  void ClearRules(gp::RpcController*, const kelmora::standin::ClearRulesReq* req,
                  kelmora::standin::Empty*, gp::Closure* done) override {
    rules_->Clear(req->method());
    done->Run();
  }
  void GetCalls(gp::RpcController*, const kelmora::standin::GetCallsReq* req,
                kelmora::standin::GetCallsRsp* rsp, gp::Closure* done) override {
    rules_->Calls(req->method(), req->clear(), rsp);
    done->Run();
  }
  void DropConnections(gp::RpcController* controller, const kelmora::standin::Empty*,
                       kelmora::standin::Empty*, gp::Closure* done) override {
    // Answer first, then close every other connection.
    std::string caller = static_cast<pbrpc::RpcController*>(controller)->RemoteAddress();
    done->Run();
    host_->server().CloseAllConnections(caller);
  }
  void Status(gp::RpcController*, const kelmora::standin::Empty*,
              kelmora::standin::StatusRsp* rsp, gp::Closure* done) override {
    for (const auto& n : host_->service_names()) rsp->add_services(n);
    rsp->set_connections(host_->server().ConnectionCount());
    rsp->set_port(host_->port());
    rsp->set_pid(static_cast<int>(::getpid()));
    done->Run();
  }

 private:
  std::shared_ptr<RuleBook> rules_;
  StandinHost* host_;
};

}  // namespace

AnswerObserver::~AnswerObserver() = default;

StandinHost::StandinHost() : rules_(std::make_shared<RuleBook>()) {
  pbrpc::RpcServerOptions options;
  options.work_threads = 16;
  options.io_threads = 2;
  server_.reset(new pbrpc::RpcServer(options));
  server_->RegisterService(new ControlService(rules_, this), true);
}

StandinHost::~StandinHost() { Stop(); }

void StandinHost::AddService(const std::string& name, gp::Service* service) {
  names_.push_back(name);
  server_->RegisterService(new InterceptService(service, rules_), true);
}

bool StandinHost::Start(const std::string& address) { return server_->Start(address); }
void StandinHost::Run() { server_->Run(); }
void StandinHost::Stop() { server_->Stop(); }
int StandinHost::port() const { return server_->ListenPort(); }

void StandinHost::SetSetting(const std::string& key, const std::string& value) {
  settings_[key] = value;
  if (key == "standin.record") rules_->set_recording(value != "0");
}

std::string StandinHost::Setting(const std::string& key, const std::string& fallback) const {
  auto it = settings_.find(key);
  return it == settings_.end() ? fallback : it->second;
}

std::map<std::string, ServiceFactory>& ServiceRegistry() {
  static std::map<std::string, ServiceFactory> registry;
  return registry;
}

}  // namespace standin
