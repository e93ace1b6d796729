// CPermitMgr: the client of the platform's permit service, the account
// self-service behind the register, reset-password and phone-binding
// dialogs: SMS verification codes, registration, password reset and change,
// phone binding. Every operation is one synchronous call over the hub
// channel that the host lends with initPermitMgr.
//
// Verification codes never reach the client: getCheckNum only asks the
// service to send a code to the phone, and the operations that need one pass
// on the code that the user typed, which the service judges. A dialog may
// still refuse an empty code by itself before it calls.
//
// Texts go to the service in UTF-8. `error` receives a reason text for the
// user in the local code page (dvcommon/LocalCodePage.h); callers pass an
// empty string and read it only when the result is not 0; on success it is
// left as it was. Failures are traced to QtLog.txt with the tag
// "[PermitMgr===>>]"; passwords and codes never go into a trace.
//
// Threads: every operation may be called from any thread; each blocks its
// caller until the answer comes or the call times out (10000 ms). The host
// calls initPermitMgr again after each new hub connection; a call running at
// that moment finishes on the stub it started with.
#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <string>

#include "PermitMgr_export.h"
#include "dvcommon/DvSingleton.h"

namespace pbrpc {
class RpcChannel;
}
namespace permit {
class PermitService_Stub;
}

// Results of the operations (the permit service's result codes; the
// meaning of 2 and 3 depends on the operation, see each one).
enum PermitResult : int {
  PERMIT_OK = 0,
  // Not done: not initialised, no answer from the service, or refused for a
  // reason given in error.
  PERMIT_FAILED = 1,
  // registerUser: phone number registered already; registerUser1: login
  // name registered already; bindPhone: phone bound to another account.
  PERMIT_TAKEN = 2,
  // resetPasswd1: the old password is wrong.
  PERMIT_OLD_PASSWORD_WRONG = 2,
  // resetPasswd: no account has the phone number; resetPasswd1, bindPhone:
  // no account has the login name.
  PERMIT_NO_SUCH_ACCOUNT = 3,
  // registerUser, resetPasswd, bindPhone: the verification code is wrong,
  // used up (a code allows one operation) or expired.
  PERMIT_CODE_REJECTED = 4,
};

class PERMITMGR_EXPORT CPermitMgr {
  DV_DECLARE_SINGLETON(CPermitMgr)

 public:
  // Time-out of each call to the service.
  static constexpr int kCallTimeoutMs = 10000;

  ~CPermitMgr();
  CPermitMgr(const CPermitMgr&) = delete;
  CPermitMgr& operator=(const CPermitMgr&) = delete;

  // Builds a new stub on channel in place of any earlier one. The channel
  // stays the caller's (the hub client's); it must outlive the calls made
  // through it, or the caller must call releasePermitMgr before freeing it.
  // Returns 0; 1 for a null channel (the manager is then not initialised).
  int initPermitMgr(pbrpc::RpcChannel* channel);
  // Drops the stub; later operations answer PERMIT_FAILED until the next
  // initPermitMgr. Returns 0.
  int releasePermitMgr();
  // True while a stub is in place.
  bool isInit() const;

  // Asks the service to send a new verification code by SMS to phone (11
  // digits); the code sent before to that phone is void from then on.
  // 0: sent; 1: not sent, reason in error. `code` is always emptied: the
  // code goes to the phone only (the argument stays for the callers' form).
  int getCheckNum(QString phone, QString& code, std::string& error);

  // Full registration: an account whose login name is phone, with the phone
  // bound, allowed by the code (as typed) sent to that phone. userName (the
  // display name) may be empty; channel is the host's channel text.
  // 0 registered; 1 failed; 2 phone number registered already; 4 code
  // rejected. Reason in error for every result but 0.
  int registerUser(QString phone, QString code, QString password, QString userName, QString channel,
                   std::string& error);

  // Short registration: an account named loginName, without phone or code.
  // 0 registered; 1 failed, reason in error; 2 login name registered
  // already.
  int registerUser1(QString userName, QString loginName, QString password, QString channel,
                    std::string& error);

  // Sets a new password on the account bound to phone, allowed by the code
  // (as typed) sent to that phone. 0 done; 1 failed; 3 no account has the
  // phone; 4 code rejected. Reason in error for every result but 0.
  int resetPasswd(const QString& phone, const QString& code, const QString& newPassword,
                  std::string& error);

  // Changes the password of the account loginName. 0 changed; 1 failed,
  // reason in error; 2 old password wrong; 3 no such login name.
  int resetPasswd1(QString loginName, const QString& oldPassword, const QString& newPassword,
                   std::string& error);

  // Binds phone to the account userName (its login name), allowed by the
  // code (as typed) sent to that phone. 0 bound; 1 failed; 2 phone bound to
  // another account; 3 no such login name; 4 code rejected. Reason in error
  // for every result but 0.
  int bindPhone(const QString& userName, const QString& phone, const QString& code,
                std::string& error);

 protected:
  CPermitMgr();

 private:
  std::shared_ptr<permit::PermitService_Stub> stub() const;

  mutable std::mutex m_stubMutex;
  std::shared_ptr<permit::PermitService_Stub> m_stub;
};
