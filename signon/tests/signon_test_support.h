// What the sign-on tests share: a stand-in process with the hub, account and
// permit services (the permit and hub services share their accounts), the
// hub client started against it and its channel handed to the permit and
// member managers as the desktop does, the test's key file for remembered
// passwords, and a driver that answers a sequence of modal dialogs.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "UserManageService.pb.h"
#include "hubclient/hubclient.h"
#include "hubserver_service.pb.h"
#include "membermgr/CMemberMgr.h"
#include "pbrpc/pbrpc.h"
#include "permit_service.pb.h"
#include "permit_standin.pb.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CLoginConfigMgr.h"
#include "signon/CSignonMgr.h"
#include "signon_files.h"
#include "standin/fixture.h"
#include "testsupport/wait.h"

namespace signontest {

constexpr auto kLogin = standin::Method(&hubserver::HubServerService::Login);
constexpr auto kLogout = standin::Method(&hubserver::HubServerService::Logout);
constexpr auto kSearch = standin::Method(&authserver::UserService::searchUserNo);
constexpr auto kSetOrg = standin::Method(&authserver::UserService::setCurrentOrg);
constexpr auto kSendCode = standin::Method(&permit::PermitService::SendCode);
constexpr auto kRegister = standin::Method(&permit::PermitService::Register);
constexpr auto kRegisterByName = standin::Method(&permit::PermitService::RegisterByName);
constexpr auto kResetByCode = standin::Method(&permit::PermitService::ResetByCode);
constexpr auto kChangePassword = standin::Method(&permit::PermitService::ChangePassword);
constexpr auto kBindPhone = standin::Method(&permit::PermitService::BindPhone);

// A member answer of the account service: uid, name, current company, and
// memberships {company id, company name, orgType}.
struct Membership {
  std::string companyId;
  std::string company;
  int orgType;
};
inline authserver::searchUserNoRsp memberAnswer(const std::string& uid, const std::string& name,
                                                const std::string& curCompanyId,
                                                const std::string& curCompany,
                                                const std::vector<Membership>& orgs) {
  authserver::searchUserNoRsp rsp;
  rsp.set_result(0);
  authserver::UserUnit* user = rsp.mutable_user();
  user->set_uid(uid);
  user->set_name(name);
  if (!curCompanyId.empty()) {
    user->mutable_curcom()->set_companyid(curCompanyId);
    user->mutable_curcom()->set_company(curCompany);
  }
  for (const Membership& m : orgs) {
    authserver::orgInfo* org = user->add_orgs();
    org->mutable_comu()->set_companyid(m.companyId);
    org->mutable_comu()->set_company(m.company);
    org->mutable_depu()->set_departmentid("D-" + m.companyId);
    org->mutable_depu()->set_department("dept");
    org->set_orgtype(m.orgType);
    org->set_title("engineer");
  }
  return rsp;
}

inline hubserver::LoginRsp loginAnswer(int result, const std::string& token = std::string()) {
  hubserver::LoginRsp rsp;
  rsp.set_result(result);
  if (!token.empty()) rsp.set_token(token);
  return rsp;
}

// The stand-in's permit control service: the SMS outbox and the accounts.
class PermitControl {
 public:
  explicit PermitControl(const std::string& address)
      : channel_(&client_, address), stub_(&channel_) {}

  // The last code sent to phone; empty when none.
  std::string lastCode(const std::string& phone) {
    permit::standin::SentCodesReq req;
    req.set_phone(phone);
    permit::standin::SentCodesRsp rsp;
    pbrpc::RpcController c;
    c.SetTimeout(testsupport::kEventWaitMs);
    stub_.SentCodes(&c, &req, &rsp, nullptr);
    return rsp.codes_size() ? rsp.codes(rsp.codes_size() - 1).code() : std::string();
  }

  permit::standin::GetAccountRsp account(const std::string& login) {
    permit::standin::GetAccountReq req;
    req.set_login_name(login);
    permit::standin::GetAccountRsp rsp;
    pbrpc::RpcController c;
    c.SetTimeout(testsupport::kEventWaitMs);
    stub_.GetAccount(&c, &req, &rsp, nullptr);
    return rsp;
  }

  bool addAccount(const std::string& login, const std::string& password, const std::string& phone,
                  bool phoneRequired = false) {
    permit::standin::AddAccountReq req;
    req.set_login_name(login);
    req.set_password(password);
    req.set_phone(phone);
    req.set_phone_required(phoneRequired);
    permit::standin::ControlRsp rsp;
    pbrpc::RpcController c;
    c.SetTimeout(testsupport::kEventWaitMs);
    stub_.AddAccount(&c, &req, &rsp, nullptr);
    return !c.Failed() && rsp.result() == 0;
  }

 private:
  pbrpc::RpcClient client_;
  pbrpc::RpcChannel channel_;
  permit::standin::PermitStandinControl_Stub stub_;
};

// A stand-in per test with the hub client started against it and the hub
// channel handed to the permit and member managers; afterwards the login is
// logged out, the managers released and the client stopped, so that the
// next test starts from nothing.
class SignonStandinTest : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"hub", "account", "permit"}; }

  void SetUp() override {
    useLocalKeyFile();
    standin::StandinFixture::SetUp();
    ASSERT_TRUE(hubclient::StartHubClient(standin().address(),
                                          boost::shared_ptr<hubclient::ConnectionEventHandler>()));
    CPermitMgr::GetSinglePton()->initPermitMgr(hubclient::GetCurrentChannel());
    CMemberMgr::GetSinglePton()->initMemberMgr(hubclient::GetCurrentChannel());
    permit_.reset(new PermitControl(standin().address()));
  }

  void TearDown() override {
    if (hubclient::GetCurrentChannel()) mgr()->userLogout();
    hubclient::Logout("");
    CPermitMgr::GetSinglePton()->releasePermitMgr();
    CMemberMgr::GetSinglePton()->releaseMemberMgr();
    hubclient::EndHubClient();
    permit_.reset();
    standin::StandinFixture::TearDown();
  }

  static CSignonMgr* mgr() { return CSignonMgr::GetSinglePton(); }
  standin::ControlClient& control() { return standin().control(); }
  PermitControl& permit() { return *permit_; }

  // The member answer for login name no.
  void setMember(const std::string& no, const authserver::searchUserNoRsp& answer) {
    ASSERT_GE(control().Respond(kSearch, answer, {{"no", no}}), 0);
  }
  // The account service accepts every choice of organisation.
  void acceptOrgChoice() {
    authserver::setCurrentOrgRsp ok;
    ok.set_result(0);
    ASSERT_GE(control().Respond(kSetOrg, ok), 0);
  }
  size_t calls(const standin::MethodName& method) { return control().Calls(method).size(); }

 private:
  std::unique_ptr<PermitControl> permit_;
};

// Answers the modal dialogs that come up, one step per dialog in order. Each
// step runs from the event loop once its dialog is the active modal one, so
// a step may open further modal dialogs itself. Once timeoutMs passed, every
// modal dialog still open is closed (rejected) so that no test hangs.
class ModalSequence {
 public:
  using Step = std::function<void(QWidget* modal)>;

  explicit ModalSequence(std::vector<Step> steps, int timeoutMs = testsupport::kEventWaitMs)
      : m_steps(std::move(steps)), m_timeoutMs(timeoutMs) {
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
    m_poll.start(20);
    m_clock.start();
  }
  ~ModalSequence() { m_poll.stop(); }

  // Every step ran.
  bool done() const { return m_next == m_steps.size(); }
  bool timedOut() const { return m_timedOut; }
  // The message text (label "messageText") of every dialog answered, in
  // order; empty for dialogs without one.
  QStringList texts;

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != m_last.data() && m_next < m_steps.size()) {
      m_last = modal;
      auto* label = modal->findChild<QLabel*>(QStringLiteral("messageText"));
      texts << (label ? label->text() : QString());
      Step step = m_steps[m_next++];
      QPointer<QWidget> target = modal;
      QTimer::singleShot(0, [step, target] {
        if (target) step(target.data());
      });
    }
    if (m_clock.elapsed() > m_timeoutMs) {
      m_timedOut = true;
      for (int i = 0; i < 20; ++i) {
        QWidget* open = QApplication::activeModalWidget();
        if (!open) break;
        open->close();
      }
      if (!QApplication::activeModalWidget()) m_poll.stop();
    }
  }

  std::vector<Step> m_steps;
  size_t m_next = 0;
  int m_timeoutMs;
  QTimer m_poll;
  QElapsedTimer m_clock;
  QPointer<QWidget> m_last;
  bool m_timedOut = false;
};

// The step that presses OK on a message box.
inline void pressOk(QWidget* box) {
  if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->accept();
}

}  // namespace signontest
