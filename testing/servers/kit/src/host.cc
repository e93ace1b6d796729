#include "standin/host.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/TcpPeerOwner.h"
#include "rules.h"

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

// True when the call came from a process of the user this stand-in runs as:
// the socket at the far end of the call's connection, on this machine, is
// that user's. A caller on another machine, or one whose socket cannot be
// found, is not.
bool CallerIsOwnUser(const pbrpc::RpcController& cntl, int port) {
  return port > 0 && dvcommon::tcpPeerIsOwnUser(cntl.RemoteAddress(), static_cast<unsigned>(port));
}

// A text field whose name says it holds a password ("password", "passwd",
// "pwd", in any case and within a longer name such as "new_password").
bool IsSecretField(const gp::FieldDescriptor* f) {
  if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING) return false;
  std::string name = f->name();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("passw") != std::string::npos || name.find("pwd") != std::string::npos;
}

// True when a secret field of m, or of a message within it, holds a text.
bool HoldsSecret(const gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    const int count = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < count; ++i) {
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (HoldsSecret(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f)))
          return true;
      } else if (IsSecretField(f) &&
                 !(f->is_repeated() ? r->GetRepeatedString(m, f, i) : r->GetString(m, f)).empty()) {
        return true;
      }
    }
  }
  return false;
}

// Empties every secret field of m and of the messages within it.
void BlankSecrets(gp::Message* m) {
  const gp::Reflection* r = m->GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    const int count = f->is_repeated() ? r->FieldSize(*m, f) : 1;
    for (int i = 0; i < count; ++i) {
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        BlankSecrets(f->is_repeated() ? r->MutableRepeatedMessage(m, f, i)
                                      : r->MutableMessage(m, f));
      } else if (IsSecretField(f)) {
        if (f->is_repeated())
          r->SetRepeatedString(m, f, i, std::string());
        else
          r->SetString(m, f, std::string());
      }
    }
  }
}

}  // namespace

// The rules and the call log, shared by every hosted service.
class RuleBook {
 public:
  // Called before the server starts (StandinHost::AddService).
  void AddHosted(const gp::ServiceDescriptor* service) { hosted_.push_back(service); }
  const HostedServices& hosted() const { return hosted_; }

  // The new rule's id, or 0 with *problem set when the rule could never
  // apply to the hosted services.
  int Add(const Rule& rule, std::string* problem) {
    *problem = RuleProblem(rule, hosted_);
    if (!problem->empty()) return 0;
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
      if (!MatchesHold(r, request)) continue;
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

  void Record(const std::string& method, const gp::Message& request,
              const pbrpc::RpcController& cntl) {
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

  // A delayed call: counted from before it is posted until it has been
  // answered, so that EndDelays can wait for it.
  void DelayedCallBegins() {
    std::lock_guard<std::mutex> lock(delay_mu_);
    ++delayed_calls_;
  }
  void DelayedCallEnds() {
    std::lock_guard<std::mutex> lock(delay_mu_);
    --delayed_calls_;
    delay_cv_.notify_all();
  }
  // Waits out a rule's delay; false when the stand-in stops first.
  bool WaitDelay(int ms) {
    std::unique_lock<std::mutex> lock(delay_mu_);
    return !delay_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return delays_ended_; });
  }
  // At the stop: ends every delay at once and waits until each delayed call
  // has been answered. An unanswered call would hold the server (and the
  // services it owns) past the end of the process, so that no service's
  // destructor ran and its threads were never joined.
  void EndDelays() {
    std::unique_lock<std::mutex> lock(delay_mu_);
    delays_ended_ = true;
    delay_cv_.notify_all();
    delay_cv_.wait(lock, [this] { return delayed_calls_ == 0; });
  }

 private:
  struct Entry {
    int id;
    Rule rule;
  };
  HostedServices hosted_;
  std::mutex mu_;
  std::vector<Entry> rules_;
  int next_id_ = 1;
  std::vector<kelmora::standin::CallRecord> calls_;
  std::atomic<bool> recording_{true};
  std::mutex delay_mu_;  // guards the two below
  std::condition_variable delay_cv_;
  int delayed_calls_ = 0;
  bool delays_ended_ = false;
  pbrpc::ThreadGroup delayed_{16, "standin-delay"};
};

namespace {

// Wraps a hosted service: records each call and applies the first rule.
class InterceptService : public gp::Service {
 public:
  InterceptService(gp::Service* inner, std::shared_ptr<RuleBook> rules, const StandinHost* host)
      : inner_(inner), rules_(std::move(rules)), host_(host) {}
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
      // The rule book outlives this service, which may go with the server
      // once the call is answered.
      std::shared_ptr<RuleBook> rules = rules_;
      rules->DelayedCallBegins();
      const bool posted = rules->delayed().post(
          [this, rules, rule, delay, method, controller, request, response, done] {
            if (rules->WaitDelay(delay)) {
              Apply(rule, method, controller, request, response, done);
            } else {
              Stopped(controller, done);
            }
            rules->DelayedCallEnds();
          });
      if (!posted) {
        Stopped(controller, done);
        rules->DelayedCallEnds();
      }
      return;
    }
    Apply(rule, method, controller, request, response, done);
  }

 private:
  // A delayed call that the stop overtook fails.
  static void Stopped(gp::RpcController* controller, gp::Closure* done) {
    controller->SetFailed("stand-in stopped");
    done->Run();
  }

  void Apply(const Rule& rule, const gp::MethodDescriptor* method, gp::RpcController* controller,
             const gp::Message* request, gp::Message* response, gp::Closure* done) {
    auto* cntl = static_cast<pbrpc::RpcController*>(controller);
    switch (rule.action()) {
      case Rule::RESPOND:
        response->ParsePartialFromString(rule.response());
        // The passwords in an answer that a test or the demo set (an
        // appliance's user, for one) go to the stand-in's own user alone.
        if (HoldsSecret(*response) && !CallerIsOwnUser(*cntl, host_->port())) {
          BlankSecrets(response);
        }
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
  const StandinHost* host_;
};

class ControlService : public kelmora::standin::StandinControl {
 public:
  ControlService(std::shared_ptr<RuleBook> rules, StandinHost* host)
      : rules_(std::move(rules)), host_(host) {}

  // A rule that could never apply, and a method that no hosted service
  // has, fail the request with the reason: a test that misspells a name
  // learns it at once instead of running with a rule that never fires.
  void AddRule(gp::RpcController* controller, const kelmora::standin::AddRuleReq* req,
               kelmora::standin::AddRuleRsp* rsp, gp::Closure* done) override {
    std::string problem;
    rsp->set_id(rules_->Add(req->rule(), &problem));
    if (!problem.empty()) controller->SetFailed(problem);
    done->Run();
  }
  void ClearRules(gp::RpcController* controller, const kelmora::standin::ClearRulesReq* req,
                  kelmora::standin::Empty*, gp::Closure* done) override {
    std::string problem = req->method().empty() || req->method() == "*"
                              ? std::string()
                              : MethodProblem(req->method(), rules_->hosted());
    if (problem.empty()) {
      rules_->Clear(req->method());
    } else {
      controller->SetFailed(problem);
    }
    done->Run();
  }
  // The records hold what callers sent, passwords and tokens among it: they
  // go to processes of the stand-in's own user alone, not to every local
  // user who reaches the port.
  void GetCalls(gp::RpcController* controller, const kelmora::standin::GetCallsReq* req,
                kelmora::standin::GetCallsRsp* rsp, gp::Closure* done) override {
    std::string problem =
        req->method().empty() ? std::string() : MethodProblem(req->method(), rules_->hosted());
    if (problem.empty() &&
        !CallerIsOwnUser(*static_cast<pbrpc::RpcController*>(controller), host_->port())) {
      problem = "the calls are read by the stand-in's own user (uid " +
                std::to_string(::geteuid()) + ") alone, and this caller is another";
    }
    if (problem.empty()) {
      rules_->Calls(req->method(), req->clear(), rsp);
    } else {
      controller->SetFailed(problem);
    }
    done->Run();
  }
  void DropConnections(gp::RpcController* controller, const kelmora::standin::Empty*,
                       kelmora::standin::Empty*, gp::Closure* done) override {
    // Answer first, then close every other connection.
    std::string caller = static_cast<pbrpc::RpcController*>(controller)->RemoteAddress();
    done->Run();
    host_->server().CloseAllConnections(caller);
  }
  void Status(gp::RpcController*, const kelmora::standin::Empty*, kelmora::standin::StatusRsp* rsp,
              gp::Closure* done) override {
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
  rules_->AddHosted(service->GetDescriptor());
  server_->RegisterService(new InterceptService(service, rules_, this), true);
}

bool StandinHost::Start(const std::string& address) { return server_->Start(address); }
void StandinHost::Run() { server_->Run(); }
void StandinHost::Stop() {
  server_->Stop();
  rules_->EndDelays();
}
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
