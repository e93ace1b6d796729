// "permit": the permit service (permit.PermitService) with real state: the
// codes it "sent" by SMS per phone, the accounts with their passwords and
// bound phones (shared with the hub stand-in of the same process, which
// checks user logins against them: standin_accounts.h). Tests read what was
// sent, look accounts up and set accounts up through its control service
// (permit.standin.PermitStandinControl),
// hosted with it; refusals, drops and delays of single calls come from the
// kit's rules.
//
// A code is six digits, tied to its phone, void once a newer code goes to the
// same phone, used up by the operation it allowed, dead after a number of
// wrong tries and after its lifetime.
//
// Settings (--set key=value):
//   permit.code_ttl_ms  lifetime of a code (default 300000)
//   permit.code_tries   wrong tries that kill a code (default 5)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "permit_service.pb.h"
#include "permit_standin.pb.h"
#include "standin/host.h"
#include "standin_accounts.h"

namespace {

namespace gp = google::protobuf;

using standin_accounts::Account;

// One live code per phone: its six-digit text, the NowMs time it was sent, and the wrong tries it
// still allows before CheckCode erases it.
struct PendingCode {
  std::string code;
  int64_t sent_ms = 0;
  int tries_left = 0;
};

// Milliseconds since the first call, on the steady clock, so only differences between values mean
// anything; sent_ms and the expiry test in CheckCode both use it.
int64_t NowMs() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Valid means exactly eleven ASCII digits, so a leading plus sign, a space or a separator makes a
// phone invalid.
bool ValidPhone(const std::string& phone) {
  if (phone.size() != 11) return false;
  for (char c : phone)
    if (c < '0' || c > '9') return false;
  return true;
}

// The state shared by the service and its control service. Its lock is
// taken before the accounts' lock.
class PermitState {
 public:
  PermitState(int64_t code_ttl_ms, int code_tries) : ttl_ms_(code_ttl_ms), tries_(code_tries) {}

  // Overwrites any earlier code of the phone in place, which voids it, and appends a record to
  // outbox_ for tests to read; the older outbox record stays.
  int SendCode(const std::string& phone, std::string* why) {
    if (!ValidPhone(phone)) return Refuse(why, permit::PERMIT_FAILED, "手机号不合法");
    std::lock_guard<std::mutex> lock(mutex_);
    PendingCode& pending = codes_[phone];
    pending.code = std::to_string(std::uniform_int_distribution<int>(0, 999999)(random_));
    // Pads the draw to six digits: a draw of 42 gives "42", and 6 - 2 = 4 zeros make "000042".
    pending.code.insert(0, 6 - pending.code.size(), '0');
    pending.sent_ms = NowMs();
    // Each new code starts with the full allowance, whatever the voided code had used.
    pending.tries_left = tries_;
    permit::standin::SentCode sent;
    sent.set_phone(phone);
    sent.set_code(pending.code);
    sent.set_at_ms(pending.sent_ms);
    outbox_.push_back(sent);
    return permit::PERMIT_OK;
  }

  // Creates an account whose login name is the phone itself, bound to that phone. Both locks are
  // held, in the class's order, from the code check to the insert, so the check, the taken test
  // and the insert act as one step.
  int Register(const permit::RegisterReq& req, std::string* why) {
    if (!ValidPhone(req.phone())) return Refuse(why, permit::PERMIT_FAILED, "手机号不合法");
    if (req.password().empty()) return Refuse(why, permit::PERMIT_FAILED, "密码不能为空");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    // A refusal after this check, such as PERMIT_TAKEN, leaves the matched code live, since only
    // success erases it.
    if (int r = CheckCode(req.phone(), req.code(), why)) return r;
    // The phone is taken when it is some account's login name or any account's bound phone.
    if (accounts_.count(req.phone()) || PhoneOwner(req.phone()))
      return Refuse(why, permit::PERMIT_TAKEN, "该手机号已经注册");
    Account& account = accounts_[req.phone()];
    account.password = req.password();
    account.user_name = req.user_name();
    account.phone = req.phone();
    account.channel = req.channel();
    // The code is used up only once the account exists.
    codes_.erase(req.phone());
    return permit::PERMIT_OK;
  }

  // Needs no code and binds no phone; the name is refused when it equals an existing login name or
  // a phone bound to any account, so a name never collides with a bound phone.
  int RegisterByName(const permit::RegisterByNameReq& req, std::string* why) {
    if (req.login_name().empty()) return Refuse(why, permit::PERMIT_FAILED, "登录名不能为空");
    if (req.password().empty()) return Refuse(why, permit::PERMIT_FAILED, "密码不能为空");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    if (accounts_.count(req.login_name()) || PhoneOwner(req.login_name()))
      return Refuse(why, permit::PERMIT_TAKEN, "该登录名已经注册");
    Account& account = accounts_[req.login_name()];
    account.password = req.password();
    account.user_name = req.user_name();
    account.channel = req.channel();
    return permit::PERMIT_OK;
  }

  // Finds the account by its bound phone, not by login name, so an account made by name can be
  // reset only after BindPhone gave it a phone.
  int ResetByCode(const permit::ResetByCodeReq& req, std::string* why) {
    if (!ValidPhone(req.phone())) return Refuse(why, permit::PERMIT_FAILED, "手机号不合法");
    if (req.new_password().empty()) return Refuse(why, permit::PERMIT_FAILED, "密码不能为空");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    if (int r = CheckCode(req.phone(), req.code(), why)) return r;
    Account* account = PhoneOwner(req.phone());
    if (!account) return Refuse(why, permit::PERMIT_NO_SUCH_ACCOUNT, "该手机号未注册");
    account->password = req.new_password();
    codes_.erase(req.phone());
    return permit::PERMIT_OK;
  }

  // Needs no code: the old password, compared as a plain string, is the proof.
  int ChangePassword(const permit::ChangePasswordReq& req, std::string* why) {
    if (req.new_password().empty()) return Refuse(why, permit::PERMIT_FAILED, "密码不能为空");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    auto it = accounts_.find(req.login_name());
    if (it == accounts_.end()) return Refuse(why, permit::PERMIT_NO_SUCH_ACCOUNT, "登录名不存在");
    if (it->second.password != req.old_password())
      return Refuse(why, permit::PERMIT_OLD_PASSWORD_WRONG, "原始密码错误");
    it->second.password = req.new_password();
    return permit::PERMIT_OK;
  }

  // Replaces the account's old phone, if any; binding the same phone again to the same account
  // passes.
  int BindPhone(const permit::BindPhoneReq& req, std::string* why) {
    if (!ValidPhone(req.phone())) return Refuse(why, permit::PERMIT_FAILED, "手机号不合法");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    if (int r = CheckCode(req.phone(), req.code(), why)) return r;
    auto it = accounts_.find(req.login_name());
    if (it == accounts_.end()) return Refuse(why, permit::PERMIT_NO_SUCH_ACCOUNT, "登录名不存在");
    Account* owner = PhoneOwner(req.phone());
    auto named = accounts_.find(req.phone());
    // Refused when another account has this phone bound, or when another account's login name is
    // this phone, as Register creates.
    if ((owner && owner != &it->second) || (named != accounts_.end() && named != it))
      return Refuse(why, permit::PERMIT_TAKEN, "该手机号已绑定其他账号");
    it->second.phone = req.phone();
    codes_.erase(req.phone());
    return permit::PERMIT_OK;
  }

  // An empty phone returns every record. Records are never removed, so voided and used codes still
  // appear, in sending order.
  void SentCodes(const std::string& phone, permit::standin::SentCodesRsp* rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& sent : outbox_)
      if (phone.empty() || sent.phone() == phone) *rsp->add_codes() = sent;
  }

  // An unknown name gives found=false and nothing else; the password is never returned.
  void GetAccount(const std::string& login_name, permit::standin::GetAccountRsp* rsp) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    auto it = accounts_.find(login_name);
    rsp->set_found(it != accounts_.end());
    if (it == accounts_.end()) return;
    rsp->set_user_name(it->second.user_name);
    rsp->set_phone(it->second.phone);
    rsp->set_channel(it->second.channel);
  }

  // Creates or overwrites the account under login_name and answers 1, not a permit result, on
  // refusal. An empty phone leaves the account unbound. channel is not set here, so a new account
  // has an empty channel and an overwritten one keeps its old channel.
  int AddAccount(const permit::standin::AddAccountReq& req, std::string* why) {
    if (req.login_name().empty()) return Refuse(why, 1, "empty login name");
    if (!req.phone().empty() && !ValidPhone(req.phone())) return Refuse(why, 1, "invalid phone");
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> accounts_lock(standin_accounts::AccountsMutex());
    Account* owner = req.phone().empty() ? nullptr : PhoneOwner(req.phone());
    auto it = accounts_.find(req.login_name());
    // The phone may already belong to this same login name; only another account's binding
    // refuses. Unlike BindPhone, a login name equal to the phone is not checked.
    if (owner && (it == accounts_.end() || owner != &it->second))
      return Refuse(why, 1, "phone bound to another account");
    Account& account = accounts_[req.login_name()];
    account.password = req.password();
    account.user_name = req.user_name();
    account.phone = req.phone();
    account.phone_required = req.phone_required();
    return 0;
  }

 private:
  // Stores the message for the reply and passes the result through, so each refusal is a single
  // return.
  static int Refuse(std::string* why, int result, const char* text) {
    *why = text;
    return result;
  }

  // The account whose bound phone is phone; null when none. Under both
  // locks.
  Account* PhoneOwner(const std::string& phone) {
    // Scans every account in login-name order and returns the first whose phone matches.
    for (auto& kv : accounts_)
      if (kv.second.phone == phone) return &kv.second;
    return nullptr;
  }

  // Judges a typed code against the live code of phone: 0 when it matches
  // (the caller erases the code once the operation is done), else
  // PERMIT_CODE_REJECTED; a wrong try counts against the code. Under mutex_.
  int CheckCode(const std::string& phone, const std::string& typed, std::string* why) {
    // No entry means never sent, already used, or erased by expiry or by too many wrong tries.
    auto it = codes_.find(phone);
    if (it == codes_.end())
      return Refuse(why, permit::PERMIT_CODE_REJECTED, "验证码无效，请重新获取");
    // Expired only when strictly past the lifetime: with ttl 300000 and sent_ms 1000, a check at
    // 301000 passes and one at 301001 erases the code.
    if (NowMs() - it->second.sent_ms > ttl_ms_) {
      codes_.erase(it);
      return Refuse(why, permit::PERMIT_CODE_REJECTED, "验证码已过期，请重新获取");
    }
    if (typed != it->second.code) {
      // Counts down, then erases: with 5 tries, the fifth wrong code brings tries_left to 0 and
      // removes it, so the right code then fails too. A setting of 0 or less kills the code on its
      // first wrong try.
      if (--it->second.tries_left <= 0) codes_.erase(it);
      return Refuse(why, permit::PERMIT_CODE_REJECTED, "验证码不正确");
    }
    return permit::PERMIT_OK;
  }

  // Lifetime and try allowance are fixed when the state is built; every later code uses them.
  const int64_t ttl_ms_;
  const int tries_;
  std::mutex mutex_;
  // Seeded once per state from std::random_device, so codes differ between runs and tests read
  // them through SentCodes.
  std::mt19937 random_{std::random_device{}()};
  // By login name; shared with the hub (under AccountsMutex()).
  standin_accounts::AccountMap& accounts_ = standin_accounts::Accounts();
  std::map<std::string, PendingCode> codes_;  // live code by phone
  // Every code ever sent, appended under mutex_ and read by SentCodes; it grows for the life of
  // the process.
  std::vector<permit::standin::SentCode> outbox_;
};

// An OK reply carries no error_message; done runs before this returns.
void Answer(permit::PermitRsp* rsp, int result, const std::string& why, gp::Closure* done) {
  rsp->set_result(result);
  if (result != permit::PERMIT_OK) rsp->set_error_message(why);
  done->Run();
}

// Each rpc passes its request to PermitState and answers with the result and message it gives; the
// controller is not consulted.
class PermitService : public permit::PermitService {
 public:
  // Shares the state with PermitControl, so accounts set up through the control service are seen
  // here.
  explicit PermitService(std::shared_ptr<PermitState> state) : state_(std::move(state)) {}

  void SendCode(gp::RpcController*, const permit::SendCodeReq* req, permit::PermitRsp* rsp,
                gp::Closure* done) override {
    std::string why;
    int r = state_->SendCode(req->phone(), &why);
    Answer(rsp, r, why, done);
  }
  void Register(gp::RpcController*, const permit::RegisterReq* req, permit::PermitRsp* rsp,
                gp::Closure* done) override {
    std::string why;
    int r = state_->Register(*req, &why);
    Answer(rsp, r, why, done);
  }
  void RegisterByName(gp::RpcController*, const permit::RegisterByNameReq* req,
                      permit::PermitRsp* rsp, gp::Closure* done) override {
    std::string why;
    int r = state_->RegisterByName(*req, &why);
    Answer(rsp, r, why, done);
  }
  void ResetByCode(gp::RpcController*, const permit::ResetByCodeReq* req, permit::PermitRsp* rsp,
                   gp::Closure* done) override {
    std::string why;
    int r = state_->ResetByCode(*req, &why);
    Answer(rsp, r, why, done);
  }
  void ChangePassword(gp::RpcController*, const permit::ChangePasswordReq* req,
                      permit::PermitRsp* rsp, gp::Closure* done) override {
    std::string why;
    int r = state_->ChangePassword(*req, &why);
    Answer(rsp, r, why, done);
  }
  void BindPhone(gp::RpcController*, const permit::BindPhoneReq* req, permit::PermitRsp* rsp,
                 gp::Closure* done) override {
    std::string why;
    int r = state_->BindPhone(*req, &why);
    Answer(rsp, r, why, done);
  }

 private:
  std::shared_ptr<PermitState> state_;
};

// The test-facing side: reads the outbox and accounts and seeds accounts, all over the same
// PermitState as PermitService.
class PermitControl : public permit::standin::PermitStandinControl {
 public:
  explicit PermitControl(std::shared_ptr<PermitState> state) : state_(std::move(state)) {}

  void SentCodes(gp::RpcController*, const permit::standin::SentCodesReq* req,
                 permit::standin::SentCodesRsp* rsp, gp::Closure* done) override {
    state_->SentCodes(req->phone(), rsp);
    done->Run();
  }
  void GetAccount(gp::RpcController*, const permit::standin::GetAccountReq* req,
                  permit::standin::GetAccountRsp* rsp, gp::Closure* done) override {
    state_->GetAccount(req->login_name(), rsp);
    done->Run();
  }
  void AddAccount(gp::RpcController*, const permit::standin::AddAccountReq* req,
                  permit::standin::ControlRsp* rsp, gp::Closure* done) override {
    std::string why;
    // AddAccount answers 0 or 1, and the message goes out only with 1.
    rsp->set_result(state_->AddAccount(*req, &why));
    if (rsp->result() != 0) rsp->set_error_message(why);
    done->Run();
  }

 private:
  std::shared_ptr<PermitState> state_;
};

// A numeric setting; fallback when it is absent or not a number.
int64_t NumberSetting(const standin::StandinHost& host, const std::string& key, int64_t fallback) {
  // strtoll stops at the first non-digit: "300000" parses whole and "30s" leaves end at 's' and
  // falls back. Empty text is tested apart because strtoll gives 0 for it with end already at the
  // terminator.
  const std::string text = host.Setting(key);
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' ? fallback : value;
}

}  // namespace

// One PermitState backs both services, so the control service sees what permit clients did; the
// settings are read here once.
KELMORA_STANDIN_SERVICE(permit, [](standin::StandinHost& host) {
  auto state =
      std::make_shared<PermitState>(NumberSetting(host, "permit.code_ttl_ms", 300000),
                                    static_cast<int>(NumberSetting(host, "permit.code_tries", 5)));
  host.AddService("permit", new PermitService(state));
  host.AddService("permit-control", new PermitControl(state));
});
