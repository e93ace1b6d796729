// CMemberMgr: the member manager. It asks the platform's account service
// (authserver.UserService) about the member who logged in and fills the
// caller's records: the member and his current company, his organisation
// memberships, an appliance account; and it tells the service which
// organisation the member chose.
//
// The host lends it the hub channel with initMemberMgr (again after each new
// hub connection) before the first look-up. Each look-up is one synchronous
// call with a 10000 ms time-out. Results:
//   0                 success; the caller's records are filled
//   1 (kRpcFailed)    the call failed: not initialised (no stub), not sent,
//                     no answer in time, broken channel
//   any other value   the service's result; error holds its errorMessage
// Texts from the service are UTF-8 and become QStrings; the service's
// errorMessage handed back in error is in the local code page
// (dvcommon/LocalCodePage.h). Failed look-ups leave the caller's records as
// they were, except the orgs list of the four-argument getUserName, which is
// emptied first. Failures are traced to QtLog.txt with the tag
// "[MemberMgr===>>]".
//
// Threads: the host's GUI thread, one call at a time (there is no lock around
// the stub); each look-up blocks until its answer or time-out. Only the
// creation of the instance is safe from any thread.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <string>

#include "MemberMgr_export.h"
#include "dvcommon/DvSingleton.h"
#include "membermgr/MemberRecords.h"

namespace pbrpc {
class RpcChannel;
}
namespace authserver {
class UserService_Stub;
class searchUserNoRsp;
}  // namespace authserver

class MEMBERMGR_EXPORT CMemberMgr : public QObject {
  Q_OBJECT
  DV_DECLARE_SINGLETON(CMemberMgr)

 public:
  // The result of a look-up whose call failed (or that found no stub).
  static constexpr int kRpcFailed = 1;
  // Time-out of each call to the account service.
  static constexpr int kCallTimeoutMs = 10000;

  // Deletes the stub (never the channel).
  ~CMemberMgr() override;

  // Builds a new stub on channel in place of any earlier one and marks the
  // manager initialised. The channel stays the caller's (the hub client's):
  // release the manager, or initialise it on a new channel, before the
  // channel goes. Returns 0.
  int initMemberMgr(pbrpc::RpcChannel* channel);
  // Deletes the stub; look-ups answer kRpcFailed until the next
  // initMemberMgr. isInit() keeps its value. Returns 0.
  int releaseMemberMgr();
  // True once initMemberMgr has run.
  bool isInit();

  // Looks the member up by login name no (rpc searchUserNo). On success
  // fills info: mobile, user (id = uid, name), curCompany and, one entry
  // per membership, companies and departments (emptied first).
  // On a failed call error = the RPC library's text; on a refusal error =
  // the service's errorMessage.
  int getUserName(QString no, CtrUserInfo& info, std::string& error);
  // The same look-up for a login: orgs is emptied before the call and, on
  // success, holds one OrgInfo per membership in the service's order. info
  // gets user, curCompany and companies; its mobile and departments are left
  // as they were. error as in the three-argument form.
  int getUserName(QString no, CtrUserInfo& info, QList<OrgInfo>& orgs, std::string& error);
  // Tells the service that org (a company id) is now the current
  // organisation of the member uid (rpc setCurrentOrg). On a refusal error =
  // the service's errorMessage; on a failed call error is left as it was.
  int setCurrentOrg(QString uid, QString org, std::string& error);
  // The appliance account of an appliance code (rpc getBoxInfo): boxName,
  // boxId, boxCode and companyId. On a refusal error = the service's
  // errorMessage; on a failed call error is left as it was.
  int getHalvoAccountInfo(QString boxCode, HalvoAccount& account, std::string& error);

 protected:
  CMemberMgr();

 private:
  // The searchUserNo call of both getUserName forms: 0 with response filled,
  // else the failure code with error set (the callers trace it).
  int searchMember(const QString& no, authserver::searchUserNoRsp* response, std::string& error);

  bool m_init = false;
  authserver::UserService_Stub* m_stub = nullptr;
};
