// CMemberMgr: member, organisation and appliance-account look-ups over the
// account service.
#include "membermgr/CMemberMgr.h"

#include "UserManageService.pb.h"
#include "dvcommon/DvCommon.h"
#include "dvcommon/DvTrace.h"
#include "dvcommon/LocalCodePage.h"
#include "pbrpc/pbrpc.h"

// Defines the singleton that the header declares with DV_DECLARE_SINGLETON.
DV_DEFINE_SINGLETON(CMemberMgr)

#define MEMBER_TRACE(message, ...) DV_TRACE("[MemberMgr===>>]", message, ##__VA_ARGS__)

namespace {

// The error text of a look-up made before initMemberMgr or after
// releaseMemberMgr, in the RPC library's manner.
constexpr char kNotInitialised[] =
    "MemberMgr is not initialised: no channel to the account service";

QString fromUtf8(const std::string& text) {
  // Decoding by explicit length keeps embedded NUL bytes instead of stopping at the first one.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string utf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The service's text in the local code page.
std::string serverText(const std::string& utf8Text) {
  // The errorMessage handed back to callers is converted here; QString fields are decoded from
  // UTF-8 instead.
  return CDvCommon::GetSinglePton()->convertToMB(utf8Text);
}

DvCommonName companyName(const authserver::companyUnit& company) {
  // Every company and department entry gets index -1.
  return DvCommonName(-1, fromUtf8(company.company()), fromUtf8(company.companyid()));
}

DvCommonName departmentName(const authserver::departmentUnit& department) {
  return DvCommonName(-1, fromUtf8(department.department()), fromUtf8(department.departmentid()));
}

// One blocking call of the account service. False, with *why, when there is
// no stub (before initMemberMgr or after releaseMemberMgr) or the call did
// not complete; the answer's result is then not to be read.
template <class Request, class Response>
bool callAccount(authserver::UserService_Stub* stub,
                 void (authserver::UserService_Stub::*method)(google::protobuf::RpcController*,
                                                              const Request*, Response*,
                                                              google::protobuf::Closure*),
                 const Request& request, Response* response, std::string* why) {
  // A null stub exists before initMemberMgr, after releaseMemberMgr, or after initMemberMgr with a
  // null channel; no call is made and the look-up answers kRpcFailed.
  if (!stub) {
    *why = kNotInitialised;
    return false;
  }
  // Blocks up to kCallTimeoutMs (10000 ms); a time-out, an unsent call or a broken channel all
  // come back as a status that is not ok.
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(stub, method, request, response, CMemberMgr::kCallTimeoutMs);
  // why is written only on failure, so on success the caller's error text stays as it was.
  if (!status.ok()) *why = status.error_text();
  return status.ok();
}

// The member's id, name and current company, and one company per
// membership: the part that both forms of getUserName fill.
void fillMember(const authserver::UserUnit& user, CtrUserInfo& info) {
  info.user.id = fromUtf8(user.uid());
  info.user.name = fromUtf8(user.name());
  info.curCompany.id = fromUtf8(user.curcom().companyid());
  info.curCompany.name = fromUtf8(user.curcom().company());
  // Cleared first so a repeated look-up does not append; a company with two memberships appears
  // twice.
  info.companies.clear();
  for (const auto& org : user.orgs()) info.companies.append(companyName(org.comu()));
}

}  // namespace

CMemberMgr::CMemberMgr() = default;

CMemberMgr::~CMemberMgr() {
  // Only the stub is deleted; the channel stays the hub client's.
  delete m_stub;
  m_stub = nullptr;
}

int CMemberMgr::initMemberMgr(pbrpc::RpcChannel* channel) {
  // The earlier stub is deleted first, so repeated initialisation does not leak; with a null
  // channel m_init still becomes true while look-ups fail.
  delete m_stub;
  m_stub = channel ? new authserver::UserService_Stub(channel) : nullptr;
  m_init = true;
  return 0;
}

int CMemberMgr::releaseMemberMgr() {
  // m_init is left as it was, so isInit() stays true after a release.
  delete m_stub;
  m_stub = nullptr;
  return 0;
}

bool CMemberMgr::isInit() { return m_init; }

int CMemberMgr::searchMember(const QString& no, authserver::searchUserNoRsp* response,
                             std::string& error) {
  authserver::searchUserNoReq request;
  request.set_no(utf8(no));
  if (!callAccount(m_stub, &authserver::UserService_Stub::searchUserNo, request, response, &error))
    return kRpcFailed;
  // A refusal returns the service's own result code with its message converted, and response is
  // not copied into the caller's records.
  if (response->result() != 0) {
    error = serverText(response->errormessage());
    return response->result();
  }
  return 0;
}

int CMemberMgr::getUserName(QString no, CtrUserInfo& info, std::string& error) {
  authserver::searchUserNoRsp response;
  int rc = searchMember(no, &response, error);
  // On any failure info is untouched; the trace carries the same text as error.
  if (rc != 0) {
    MEMBER_TRACE("FUNC---searchUserNo Error:%s\n", error.c_str());
    return rc;
  }
  const authserver::UserUnit& user = response.user();
  // Only this form sets mobile and departments, leaving them as they were in the four-argument
  // form.
  info.mobile = fromUtf8(user.mobile());
  fillMember(user, info);
  info.departments.clear();
  // Departments follow the same order as companies, so entry i of each list is the same
  // membership.
  for (const auto& org : user.orgs()) info.departments.append(departmentName(org.depu()));
  return 0;
}

int CMemberMgr::getUserName(QString no, CtrUserInfo& info, QList<OrgInfo>& orgs,
                            std::string& error) {
  // Emptied before the call, so a failed look-up leaves orgs empty while info stays as it was.
  orgs.clear();
  authserver::searchUserNoRsp response;
  int rc = searchMember(no, &response, error);
  if (rc != 0) {
    MEMBER_TRACE("FUNC---searchUserNo Error:%s\n", error.c_str());
    return rc;
  }
  const authserver::UserUnit& user = response.user();
  fillMember(user, info);
  for (const auto& org : user.orgs()) {
    // extraInfo is never set here and stays empty.
    OrgInfo entry;
    entry.orgType = org.orgtype();
    entry.title = fromUtf8(org.title());
    entry.jobNo = fromUtf8(org.jobno());
    entry.company = companyName(org.comu());
    entry.department = departmentName(org.depu());
    orgs.append(entry);
  }
  return 0;
}

int CMemberMgr::setCurrentOrg(QString uid, QString org, std::string& error) {
  authserver::setCurrentOrgReq request;
  // Both as UTF-8: the uid goes back to the service as it came from it.
  request.set_uid(utf8(uid));
  request.set_currentorg(utf8(org));
  authserver::setCurrentOrgRsp response;
  std::string why;
  // A local why keeps the caller's error unchanged when the call itself fails.
  if (!callAccount(m_stub, &authserver::UserService_Stub::setCurrentOrg, request, &response,
                   &why)) {
    MEMBER_TRACE("FUNC---setCurrentOrg Error:%s\n", why.c_str());
    return kRpcFailed;
  }
  if (response.result() != 0) {
    error = serverText(response.errormessage());
    MEMBER_TRACE("FUNC---setCurrentOrg Error:%s\n", error.c_str());
  }
  // 0 on success, else the service's refusal code.
  return response.result();
}

int CMemberMgr::getHalvoAccountInfo(QString boxCode, HalvoAccount& account, std::string& error) {
  // The [Out] trace is reached only by answered calls; a failed call returns before it.
  MEMBER_TRACE("[In] getHalvoAccountInfo!\n");
  authserver::getBoxInfoReq request;
  request.set_boxcode(utf8(boxCode));
  authserver::getBoxInfoRsp response;
  std::string why;
  if (!callAccount(m_stub, &authserver::UserService_Stub::getBoxInfo, request, &response, &why)) {
    MEMBER_TRACE("FUNC---getHalvoAccountInfo Error:%s\n", why.c_str());
    return kRpcFailed;
  }
  // On a refusal account keeps its earlier values.
  if (response.result() != 0) {
    error = serverText(response.errormessage());
    MEMBER_TRACE("FUNC---getHalvoAccountInfo Error:%s\n", error.c_str());
  } else {
    account.boxName = fromUtf8(response.boxname());
    account.boxId = fromUtf8(response.boxid());
    account.boxCode = fromUtf8(response.boxcode());
    account.companyId = fromUtf8(response.comu().companyid());
  }
  MEMBER_TRACE("[Out] getHalvoAccountInfo!\n");
  return response.result();
}
