// The permit library against the stand-in permit service, run as a real
// process: codes are judged by the service, accounts and passwords are its
// state. The binary runs twice: with the default local code page (UTF-8) and
// with KELMORA_CODEPAGE=GBK.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "dvcommon/LocalCodePage.h"
#include "pbrpc/pbrpc.h"
#include "permit_service.pb.h"
#include "permit_standin.pb.h"
#include "permitmgr/CPermitMgr.h"
#include "standin/fixture.h"

namespace {

namespace ps = permit::standin;

// Every test uses the one shared singleton. PermitSession points it at a service and releases it
// again, so the tests depend on running one after another.
CPermitMgr* mgr() { return CPermitMgr::GetSinglePton(); }

// A text of the service (UTF-8) as the local code page of this run holds it;
// the GBK bytes are spelt out so that the test does not trust the converter.
std::string local(const char* utf8) {
  // In a UTF-8 run, the expected text is the UTF-8 itself.
  if (dvcommon::localCodePage() != dvcommon::CodePage::Gbk) return utf8;
  const std::string text = utf8;
  // Two texts have their GBK bytes written out, so a converter fault shows up as a mismatch in
  // those checks. Every other text goes through the same converter the library uses.
  if (text == "验证码不正确") return "\xd1\xe9\xd6\xa4\xc2\xeb\xb2\xbb\xd5\xfd\xc8\xb7";
  if (text == "该手机号已经注册")
    return "\xb8\xc3\xca\xd6\xbb\xfa\xba\xc5\xd2\xd1\xbe\xad\xd7\xa2\xb2\xe1";
  return dvcommon::utf8ToLocal(text);
}

// Reads the whole trace file from the working directory as raw bytes. The fixture deletes it in
// SetUp, so only this test's records are there.
std::string readTrace() {
  std::ifstream in("QtLog.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A code that differs from `code` in its last digit.
QString wrongCode(const std::string& code) {
  // Requires a non-empty code. The last digit goes up by one and 9 wraps to 0: 123456 gives
  // 123457, and 482019 gives 482010.
  std::string wrong = code;
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  return QString::fromStdString(wrong);
}

// The test's view of one stand-in: its permit service through the library,
// its outbox and accounts through the stand-in's control service.
class PermitSession {
 public:
  // Members are built in declaration order (client_, channel_, control_), and this list needs that
  // order, since each takes the one before it.
  explicit PermitSession(const std::string& address)
      : channel_(&client_, address), control_(&channel_) {
    // Lends channel_ to the singleton. The destructor releases it before the members are
    // destroyed, as initPermitMgr requires.
    mgr()->initPermitMgr(&channel_);
  }
  ~PermitSession() { mgr()->releasePermitMgr(); }

  // The last code the stand-in sent to phone; empty when none.
  std::string sentCode(const std::string& phone) {
    ps::SentCodesReq req;
    req.set_phone(phone);
    ps::SentCodesRsp rsp;
    call([&](pbrpc::RpcController* c) { control_.SentCodes(c, &req, &rsp, nullptr); });
    // The last entry is the newest code, the only one still valid after a resend.
    return rsp.codes_size() ? rsp.codes(rsp.codes_size() - 1).code() : std::string();
  }

  // Asks the library for a code to phone and reads what the stand-in sent.
  std::string requestCode(const std::string& phone) {
    // code starts non-empty, so the check below proves that getCheckNum empties it.
    QString code = "stale";
    std::string error;
    EXPECT_EQ(mgr()->getCheckNum(QString::fromStdString(phone), code, error), PERMIT_OK) << error;
    EXPECT_TRUE(code.isEmpty()) << "the code must not reach the client";
    const std::string sent = sentCode(phone);
    // Six characters, the length the service's codes have in these tests.
    EXPECT_EQ(sent.size(), 6u);
    return sent;
  }

  ps::GetAccountRsp account(const std::string& login) {
    ps::GetAccountReq req;
    req.set_login_name(login);
    ps::GetAccountRsp rsp;
    call([&](pbrpc::RpcController* c) { control_.GetAccount(c, &req, &rsp, nullptr); });
    return rsp;
  }

  void addAccount(const std::string& login, const std::string& password, const std::string& phone) {
    ps::AddAccountReq req;
    req.set_login_name(login);
    req.set_password(password);
    req.set_phone(phone);
    ps::ControlRsp rsp;
    call([&](pbrpc::RpcController* c) { control_.AddAccount(c, &req, &rsp, nullptr); });
    ASSERT_EQ(rsp.result(), 0) << rsp.error_message();
  }

 private:
  template <typename F>
  void call(F f) {
    pbrpc::RpcController c;
    // Control calls wait at most 10000 ms, the same limit the library uses.
    c.SetTimeout(10000);
    f(&c);
    ASSERT_FALSE(c.Failed()) << c.ErrorText();
  }

  pbrpc::RpcClient client_;
  pbrpc::RpcChannel channel_;
  ps::PermitStandinControl_Stub control_;
};

// The second run of this binary must really use GBK, or it tests nothing new.
TEST(PermitMgrCodePage, RunUsesTheCodePageOfItsEnvironment) {
  const char* setting = std::getenv("KELMORA_CODEPAGE");
  // Compared case-insensitively; unset or any other value means the UTF-8 code page.
  const bool gbk = setting && QString::fromLatin1(setting).compare("GBK", Qt::CaseInsensitive) == 0;
  EXPECT_EQ(dvcommon::localCodePage(), gbk ? dvcommon::CodePage::Gbk : dvcommon::CodePage::Utf8);
}

TEST(PermitMgrUninitialised, EveryCallFailsWithAReason) {
  // Releases first, since an earlier test may have left a stub in the singleton.
  mgr()->releasePermitMgr();
  EXPECT_FALSE(mgr()->isInit());
  // A null channel returns 1 and leaves the manager uninitialised.
  EXPECT_EQ(mgr()->initPermitMgr(nullptr), 1);
  EXPECT_FALSE(mgr()->isInit());
  const QString p = "13800000001";
  QString code = "stale";
  std::string e1, e2, e3, e4, e5, e6;
  EXPECT_EQ(mgr()->getCheckNum(p, code, e1), PERMIT_FAILED);
  EXPECT_TRUE(code.isEmpty());
  EXPECT_EQ(mgr()->registerUser(p, "123456", "pw", "", "", e2), PERMIT_FAILED);
  EXPECT_EQ(mgr()->registerUser1("n", "login", "pw", "", e3), PERMIT_FAILED);
  EXPECT_EQ(mgr()->resetPasswd(p, "123456", "pw", e4), PERMIT_FAILED);
  EXPECT_EQ(mgr()->resetPasswd1("login", "old", "new", e5), PERMIT_FAILED);
  EXPECT_EQ(mgr()->bindPhone("login", p, "123456", e6), PERMIT_FAILED);
  // Every failure without a stub still fills its error with a reason.
  for (const auto* e : {&e1, &e2, &e3, &e4, &e5, &e6}) EXPECT_FALSE(e->empty());
}

class PermitMgrTest : public standin::StandinFixture {
 protected:
  // The fixture starts one service process holding the permit service before each test.
  std::vector<std::string> Services() const override { return {"permit"}; }

  void SetUp() override {
    // Removed before the service starts, so readTrace sees only this test's records.
    std::remove("QtLog.txt");
    standin::StandinFixture::SetUp();
    // The session needs the service's address, so it is made after the fixture's SetUp. TearDown
    // drops it first, releasing the channel before the service stops.
    session_.reset(new PermitSession(standin().address()));
    ASSERT_TRUE(mgr()->isInit());
  }
  void TearDown() override {
    session_.reset();
    standin::StandinFixture::TearDown();
  }

  PermitSession& s() { return *session_; }

  std::unique_ptr<PermitSession> session_;
};

TEST_F(PermitMgrTest, FullRegistrationNeedsTheCodeSentToThatPhone) {
  const std::string phone = "13800000001";
  const std::string code = s().requestCode(phone);
  std::string error;

  // A wrong code and an empty one are refused by the service.
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), wrongCode(code), "pw-1", "爱丽丝", "chan-7", error),
            PERMIT_CODE_REJECTED);
  EXPECT_EQ(error, local("验证码不正确"));
  error.clear();
  // The empty code reaches the service, which refuses it; the library does no check of its own.
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), "", "pw-1", "爱丽丝", "chan-7", error),
            PERMIT_CODE_REJECTED);
  // The refused calls created no account.
  EXPECT_FALSE(s().account(phone).found());

  // A code sent to another phone does not open this one.
  const std::string other = s().requestCode("13800000009");
  // A code sent to one phone does not count for another.
  EXPECT_EQ(
      mgr()->registerUser(phone.c_str(), QString::fromStdString(other), "pw-1", "", "", error),
      PERMIT_CODE_REJECTED);

  // Cleared because the library leaves error as it was on success; the empty check below proves
  // that.
  error.clear();
  ASSERT_EQ(mgr()->registerUser(phone.c_str(), QString::fromStdString(code), "pw-1",
                                QString::fromUtf8("爱丽丝"), "chan-7", error),
            PERMIT_OK)
      << error;
  EXPECT_TRUE(error.empty());
  const ps::GetAccountRsp account = s().account(phone);
  ASSERT_TRUE(account.found());
  // The control service returns the stored fields as UTF-8, the form the library sent, so these
  // compare directly in either code page.
  EXPECT_EQ(account.user_name(), "爱丽丝");
  EXPECT_EQ(account.phone(), phone);
  EXPECT_EQ(account.channel(), "chan-7");

  // The code is used up; a new one meets the registered phone.
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), QString::fromStdString(code), "pw-2", "", "", error),
            PERMIT_CODE_REJECTED);
  // The rejected tries before did not void the code, but its one successful use did. With a fresh
  // valid code, the phone's existing account now causes the refusal, giving PERMIT_TAKEN.
  const std::string again = s().requestCode(phone);
  error.clear();
  EXPECT_EQ(
      mgr()->registerUser(phone.c_str(), QString::fromStdString(again), "pw-2", "", "", error),
      PERMIT_TAKEN);
  EXPECT_EQ(error, local("该手机号已经注册"));
}

TEST_F(PermitMgrTest, CodeDiesAfterWrongTriesAndWhenANewOneIsSent) {
  const std::string phone = "13800000002";
  std::string code = s().requestCode(phone);
  std::string error;
  // After five wrong tries, the right code is refused as well.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(mgr()->registerUser(phone.c_str(), wrongCode(code), "pw", "", "", error),
              PERMIT_CODE_REJECTED);
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), QString::fromStdString(code), "pw", "", "", error),
            PERMIT_CODE_REJECTED);

  // Sending a new code voids the one before it. If both have the same digits, the first is also
  // the valid code, so that check is skipped.
  const std::string first = s().requestCode(phone);
  const std::string second = s().requestCode(phone);
  if (first != second) {
    EXPECT_EQ(
        mgr()->registerUser(phone.c_str(), QString::fromStdString(first), "pw", "", "", error),
        PERMIT_CODE_REJECTED);
  }
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), QString::fromStdString(second), "pw", "", "", error),
            PERMIT_OK)
      << error;
}

TEST(PermitMgrCodeLifetime, ExpiredCodeIsRefused) {
  // A service process of its own, with codes living 300 ms; the 600 ms sleep lets the code expire
  // with room to spare.
  standin::StandinProcess standin({"permit"}, {"--set", "permit.code_ttl_ms=300"});
  ASSERT_TRUE(standin.Start());
  PermitSession s(standin.address());
  const std::string phone = "13800000003";
  const std::string code = s.requestCode(phone);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::string error;
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), QString::fromStdString(code), "pw", "", "", error),
            PERMIT_CODE_REJECTED);
  // The expired text comes from the service and passes through converted; it is not one of the
  // library's defaults.
  EXPECT_EQ(error, local("验证码已过期，请重新获取"));
}

TEST_F(PermitMgrTest, ShortRegistrationByLoginName) {
  std::string error;
  ASSERT_EQ(mgr()->registerUser1(QString::fromUtf8("鲍勃"), "bob", "pw-b", "chan", error),
            PERMIT_OK)
      << error;
  const ps::GetAccountRsp bob = s().account("bob");
  ASSERT_TRUE(bob.found());
  EXPECT_EQ(bob.user_name(), "鲍勃");
  // A short registration binds no phone.
  EXPECT_TRUE(bob.phone().empty());

  EXPECT_EQ(mgr()->registerUser1("", "bob", "other", "chan", error), PERMIT_TAKEN);
  EXPECT_EQ(error, local("该登录名已经注册"));
  error.clear();
  // An empty password is refused with a reason, and no account is made.
  EXPECT_EQ(mgr()->registerUser1("", "bob2", "", "chan", error), PERMIT_FAILED);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(s().account("bob2").found());

  // A phone registered in full is taken as a login name too.
  const std::string code = s().requestCode("13800000004");
  ASSERT_EQ(mgr()->registerUser("13800000004", QString::fromStdString(code), "pw", "", "", error),
            PERMIT_OK);
  // A full registration uses the phone as its login name, so the short form then finds that name
  // taken.
  EXPECT_EQ(mgr()->registerUser1("", "13800000004", "pw", "", error), PERMIT_TAKEN);
}

TEST_F(PermitMgrTest, ResetByCodeSetsThePasswordOfThePhonesAccount) {
  s().addAccount("carol", "old-pw", "13700000003");
  std::string code = s().requestCode("13700000003");
  std::string error;
  EXPECT_EQ(mgr()->resetPasswd("13700000003", wrongCode(code), "new-pw", error),
            PERMIT_CODE_REJECTED);
  EXPECT_EQ(error, local("验证码不正确"));
  error.clear();
  ASSERT_EQ(mgr()->resetPasswd("13700000003", QString::fromStdString(code), "new-pw", error),
            PERMIT_OK)
      << error;
  // The new password is in force, the old one is not.
  EXPECT_EQ(mgr()->resetPasswd1("carol", "old-pw", "x", error), PERMIT_OLD_PASSWORD_WRONG);
  // resetPasswd1 serves as the probe: the old password now gets 2, and the new one succeeds
  // (changing it to x).
  EXPECT_EQ(mgr()->resetPasswd1("carol", "new-pw", "x", error), PERMIT_OK);

  // A right code for a phone that no account has.
  code = s().requestCode("13600000000");
  error.clear();
  // The service sent a code to a phone no account has; the reset then fails with 3 and the
  // service's text.
  EXPECT_EQ(mgr()->resetPasswd("13600000000", QString::fromStdString(code), "pw", error),
            PERMIT_NO_SUCH_ACCOUNT);
  EXPECT_EQ(error, local("该手机号未注册"));
}

TEST_F(PermitMgrTest, ResetByOldPassword) {
  s().addAccount("dave", "pw-1", "");
  // The rows run in order on one account. Row four changes pw-1 to pw-2, so row five's pw-1 is
  // wrong and row six's pw-2 works.
  struct Case {
    const char* login;
    const char* oldPassword;
    const char* newPassword;
    int result;
    const char* text;  // the service's text, or null for none
  } cases[] = {
      {"nobody", "pw-1", "pw-2", PERMIT_NO_SUCH_ACCOUNT, "登录名不存在"},
      {"dave", "wrong", "pw-2", PERMIT_OLD_PASSWORD_WRONG, "原始密码错误"},
      {"dave", "pw-1", "", PERMIT_FAILED, "密码不能为空"},
      {"dave", "pw-1", "pw-2", PERMIT_OK, nullptr},
      {"dave", "pw-1", "pw-3", PERMIT_OLD_PASSWORD_WRONG, "原始密码错误"},
      {"dave", "pw-2", "pw-3", PERMIT_OK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " " + c.oldPassword + " -> " + c.newPassword);
    std::string error;
    EXPECT_EQ(mgr()->resetPasswd1(c.login, c.oldPassword, c.newPassword, error), c.result);
    // error is fresh for each row, so a success must leave it empty.
    EXPECT_EQ(error, c.text ? local(c.text) : std::string());
  }
}

TEST_F(PermitMgrTest, BindPhoneWithTheCodeSentToIt) {
  std::string error;
  ASSERT_EQ(mgr()->registerUser1("", "erin", "pw", "", error), PERMIT_OK);
  const std::string phone = "13500000005";
  std::string code = s().requestCode(phone);

  EXPECT_EQ(mgr()->bindPhone("erin", phone.c_str(), wrongCode(code), error), PERMIT_CODE_REJECTED);
  // The code belongs to the phone it went to, not to another typed later.
  EXPECT_EQ(mgr()->bindPhone("erin", "13500000006", QString::fromStdString(code), error),
            PERMIT_CODE_REJECTED);
  // An unknown login gets 3 even with the right code, and that refusal leaves the code valid for
  // the bind below.
  EXPECT_EQ(mgr()->bindPhone("nobody", phone.c_str(), QString::fromStdString(code), error),
            PERMIT_NO_SUCH_ACCOUNT);
  EXPECT_TRUE(s().account("erin").phone().empty());
  error.clear();
  ASSERT_EQ(mgr()->bindPhone("erin", phone.c_str(), QString::fromStdString(code), error), PERMIT_OK)
      << error;
  EXPECT_EQ(s().account("erin").phone(), phone);

  // A phone bound to another account stays there.
  s().addAccount("frank", "pw", "13500000007");
  code = s().requestCode("13500000007");
  // A phone bound elsewhere stays with its account, and the first account keeps its own phone.
  EXPECT_EQ(mgr()->bindPhone("erin", "13500000007", QString::fromStdString(code), error),
            PERMIT_TAKEN);
  EXPECT_EQ(s().account("erin").phone(), phone);
  EXPECT_EQ(s().account("frank").phone(), "13500000007");
}

TEST_F(PermitMgrTest, InvalidPhoneIsNotSentACode) {
  // Ten digits, twelve digits, a letter and a space: each is refused before any code is sent.
  for (const char* phone : {"1380000000", "138000000012", "1380000000a", "1380000 001"}) {
    SCOPED_TRACE(phone);
    QString code;
    std::string error;
    EXPECT_EQ(mgr()->getCheckNum(phone, code, error), PERMIT_FAILED);
    EXPECT_EQ(error, local("手机号不合法"));
    EXPECT_TRUE(s().sentCode(phone).empty());
  }
}

TEST_F(PermitMgrTest, FailedCallsReturnOneWithAReason) {
  const std::string method = "permit.PermitService.SendCode";
  // Two faults are set on SendCode, one failing with a text and one dropping the answer. The loop
  // makes two calls, and each must return 1 with some reason.
  standin().control().Fail(method, "sms gateway down", {}, 1);
  standin().control().Drop(method, {}, 1);
  for (const char* what : {"failed by the service", "dropped"}) {
    SCOPED_TRACE(what);
    QString code;
    std::string error;
    EXPECT_EQ(mgr()->getCheckNum("13800000001", code, error), PERMIT_FAILED);
    EXPECT_FALSE(error.empty());
  }
  // Neither failed call led to a code being sent.
  EXPECT_TRUE(s().sentCode("13800000001").empty());

  // With the service stopped, the call fails in transport: error holds the library's network text,
  // and the trace names the login.
  standin().Stop();
  std::string error;
  EXPECT_EQ(mgr()->resetPasswd1("dave", "a", "b", error), PERMIT_FAILED);
  EXPECT_NE(error.find(local("网络异常")), std::string::npos) << error;
  EXPECT_NE(readTrace().find("FUNC---resetPasswd1(dave) Error:"), std::string::npos);
}

// A refusal that comes without a text still gives the user a reason.
TEST_F(PermitMgrTest, RefusalWithoutTextGetsTheLibrarysReason) {
  permit::PermitRsp bare;
  bare.set_result(PERMIT_CODE_REJECTED);
  // The canned answer has result 4 and no message, so the reason shown is the library's default
  // for 4.
  standin().control().Respond("permit.PermitService.BindPhone", bare);
  std::string error;
  EXPECT_EQ(mgr()->bindPhone("erin", "13500000005", "123456", error), PERMIT_CODE_REJECTED);
  EXPECT_EQ(error, local("验证码不正确"));
}

TEST_F(PermitMgrTest, PasswordsAndCodesStayOutOfTheTrace) {
  const std::string phone = "13800000008";
  const std::string code = s().requestCode(phone);
  std::string error;
  // typed is the wrong code actually sent, and it must stay out of the trace as well.
  const QString typed = wrongCode(code);
  EXPECT_EQ(mgr()->registerUser(phone.c_str(), typed, "Pw-Very-Secret-1", "", "", error),
            PERMIT_CODE_REJECTED);
  EXPECT_EQ(mgr()->bindPhone("nobody", phone.c_str(), QString::fromStdString(code), error),
            PERMIT_NO_SUCH_ACCOUNT);
  s().addAccount("gina", "Pw-Very-Secret-2", "");
  EXPECT_EQ(mgr()->resetPasswd1("gina", "Pw-Very-Secret-2x", "Pw-Very-Secret-3", error),
            PERMIT_OLD_PASSWORD_WRONG);
  // Stopping the service adds a transport-failure record for resetPasswd.
  standin().Stop();
  EXPECT_EQ(
      mgr()->resetPasswd(phone.c_str(), QString::fromStdString(code), "Pw-Very-Secret-4", error),
      PERMIT_FAILED);

  const std::string trace = readTrace();
  // Checks the whole record up to the line number: result, converted reason, file name and
  // qualified function name.
  EXPECT_NE(
      trace.find("FUNC---registerUser(" + phone + ") result:4 Error:" + local("验证码不正确") +
                 "\n File : CPermitMgr.cpp, FUNC : CPermitMgr::registerUser, Line: "),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find("FUNC---resetPasswd1(gina) result:2"), std::string::npos) << trace;
  EXPECT_NE(trace.find("FUNC---resetPasswd(" + phone + ") Error:"), std::string::npos) << trace;
  // No password, sent code or typed code appears anywhere in the trace.
  EXPECT_EQ(trace.find("Pw-Very-Secret"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(code), std::string::npos) << trace;
  EXPECT_EQ(trace.find(typed.toStdString()), std::string::npos) << trace;
}

// The permit service shares its port with the hub: the host hands the hub
// channel to the permit library.
TEST(PermitMgrCohosted, ServedOnTheHubsPort) {
  // One process serves both the hub and the permit service; the status call lists the services it
  // runs.
  standin::StandinProcess hub({"hub", "permit"});
  ASSERT_TRUE(hub.Start());
  kelmora::standin::StatusRsp status;
  ASSERT_TRUE(hub.control().Status(&status));
  std::vector<std::string> names(status.services().begin(), status.services().end());
  EXPECT_NE(std::find(names.begin(), names.end(), "hub"), names.end());

  // The session uses the hub's address, as the host does when it lends its hub channel.
  PermitSession s(hub.address());
  const std::string code = s.requestCode("13800000010");
  std::string error;
  EXPECT_EQ(mgr()->registerUser("13800000010", QString::fromStdString(code), "pw", "", "", error),
            PERMIT_OK)
      << error;
}

}  // namespace
