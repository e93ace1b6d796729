// CPermitMgr: calls of the permit service over the hub channel.
#include "permitmgr/CPermitMgr.h"

#include "dvcommon/DvTrace.h"
#include "dvcommon/LocalCodePage.h"
#include "pbrpc/pbrpc.h"
#include "permit_service.pb.h"

// Defines the singleton that GetSinglePton hands out. Every caller shares this one instance and
// its stub.
DV_DEFINE_SINGLETON(CPermitMgr)

// The library's results are the service's result codes, passed through.
constexpr bool sameCode(PermitResult mine, permit::PermitResult wire) {
  // Compares by integer value, so two names that share a value, as TAKEN and OLD_PASSWORD_WRONG
  // both do at 2, each match their wire twin.
  return static_cast<int>(mine) == static_cast<int>(wire);
}
// callService returns the wire result unchanged as the library's result. This check stops the
// build if any of these values drifts from the protocol's.
static_assert(sameCode(PERMIT_OK, permit::PERMIT_OK) &&
                  sameCode(PERMIT_FAILED, permit::PERMIT_FAILED) &&
                  sameCode(PERMIT_TAKEN, permit::PERMIT_TAKEN) &&
                  sameCode(PERMIT_OLD_PASSWORD_WRONG, permit::PERMIT_OLD_PASSWORD_WRONG) &&
                  sameCode(PERMIT_NO_SUCH_ACCOUNT, permit::PERMIT_NO_SUCH_ACCOUNT) &&
                  sameCode(PERMIT_CODE_REJECTED, permit::PERMIT_CODE_REJECTED),
              "result codes differ from the permit protocol's");

namespace {

// Copies with the explicit byte count, so the string holds every UTF-8 byte of the text, embedded
// NULs included.
std::string utf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A text of this file (UTF-8) in the local code page.
std::string local(const char* utf8Text) { return dvcommon::utf8ToLocal(utf8Text); }

// The text for a refusal that came without one.
const char* defaultReason(int result) {
  // Only 3 and 4 have a text of their own. 1 and 2, whose meaning varies by operation, get the
  // general refusal text.
  switch (result) {
    case PERMIT_NO_SUCH_ACCOUNT:
      return "账号不存在";
    case PERMIT_CODE_REJECTED:
      return "验证码不正确";
    default:
      return "服务器拒绝了请求";
  }
}

// Where a call of the service was made, for its trace records.
struct CallSite {
  // operation is the name written in the trace; function and line come from the call site through
  // PERMIT_CALL_SITE.
  const char* operation;  // "registerUser"
  std::string function;   // "CPermitMgr::registerUser"
  int line;
};

// A macro rather than a function, so __PRETTY_FUNCTION__ and __LINE__ expand inside the calling
// member. The tests expect the trace to name CPermitMgr::registerUser and its line.
#define PERMIT_CALL_SITE(operation) \
  CallSite { operation, dvcommon::traceFunctionName(__PRETTY_FUNCTION__), __LINE__ }

// One trace record of a failed call: the operation, its phone or login name
// and what went wrong.
void traceFailure(const CallSite& site, const std::string& subject, const std::string& what) {
  // Beside the subject, the record carries only the operation, the failure text and the site, so
  // no request field such as a password or code can reach it.
  dvcommon::writeTraceRecord("[%s-%s] FUNC---%s(%s) %s\n File : %s, FUNC : %s, Line: %d \n",
                             dvcommon::formatLogTime().c_str(), "[PermitMgr===>>]", site.operation,
                             subject.c_str(), what.c_str(), dvcommon::traceFileName(__FILE__),
                             site.function.c_str(), site.line);
}

// One call of the service: the stub's rpc, blocking, with a 10000 ms
// time-out. Returns the service's result, or PERMIT_FAILED when there is no
// stub or the call failed; fills error on every failure.
// subjectText (a phone or login name) names the call in the trace records;
// passwords and codes never go there.
template <typename Request>
int callService(const std::shared_ptr<permit::PermitService_Stub>& stub,
                void (permit::PermitService_Stub::*rpc)(google::protobuf::RpcController*,
                                                        const Request*, permit::PermitRsp*,
                                                        google::protobuf::Closure*),
                const Request& request, const CallSite& site, const QString& subjectText,
                std::string& error) {
  // Converted before the stub check, so that the not-initialised record names the phone or login
  // as well.
  const std::string subject = dvcommon::toLocalString(subjectText);
  // No stub means never initialised, released, or initialised with a null channel. Then the call
  // fails without touching the network.
  if (!stub) {
    error = local("未连接服务器");
    traceFailure(site, subject, "Error:not initialised");
    return PERMIT_FAILED;
  }
  permit::PermitRsp response;
  // The shared_ptr passed in keeps the stub alive for the whole blocking call, even if
  // initPermitMgr or releasePermitMgr swaps m_stub meanwhile.
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(stub.get(), rpc, request, &response, CPermitMgr::kCallTimeoutMs);
  // A transport failure gives PERMIT_FAILED with the controller's error text after the local
  // prefix, and response.result() is never read.
  if (!status.ok()) {
    error = local("网络异常：") + status.error_text();
    traceFailure(site, subject, "Error:" + status.error_text());
    return PERMIT_FAILED;
  }
  const int result = response.result();
  // Any non-zero result passes through as is, including values outside PermitResult. error then
  // gets the service's text converted from UTF-8, or the default text when the service sent none.
  // On PERMIT_OK, error is left as it was.
  if (result != PERMIT_OK) {
    error = response.error_message().empty() ? local(defaultReason(result))
                                             : dvcommon::utf8ToLocal(response.error_message());
    traceFailure(site, subject, "result:" + std::to_string(result) + " Error:" + error);
  }
  return result;
}

}  // namespace

CPermitMgr::CPermitMgr() = default;

CPermitMgr::~CPermitMgr() = default;

// The stub is built before locking, so the mutex is held only for the swap. A null channel still
// stores an empty stub, so a failed init also drops the earlier one; calls already running keep
// their own copy.
int CPermitMgr::initPermitMgr(pbrpc::RpcChannel* channel) {
  std::shared_ptr<permit::PermitService_Stub> stub;
  if (channel) stub = std::make_shared<permit::PermitService_Stub>(channel);
  std::lock_guard<std::mutex> lock(m_stubMutex);
  m_stub = std::move(stub);
  return m_stub ? 0 : 1;
}

int CPermitMgr::releasePermitMgr() {
  std::lock_guard<std::mutex> lock(m_stubMutex);
  m_stub.reset();
  return 0;
}

bool CPermitMgr::isInit() const { return stub() != nullptr; }

// Returns a copy taken under the lock. Each operation takes it once, so one call uses one stub
// throughout.
std::shared_ptr<permit::PermitService_Stub> CPermitMgr::stub() const {
  std::lock_guard<std::mutex> lock(m_stubMutex);
  return m_stub;
}

int CPermitMgr::getCheckNum(QString phone, QString& code, std::string& error) {
  // Cleared first, so code is empty even when the call fails or no stub is in place.
  code.clear();
  permit::SendCodeReq request;
  request.set_phone(utf8(phone));
  return callService(stub(), &permit::PermitService_Stub::SendCode, request,
                     PERMIT_CALL_SITE("getCheckNum"), phone, error);
}

// Every text goes to the service as UTF-8. An empty userName or code is sent as an empty field,
// and the service judges it.
int CPermitMgr::registerUser(QString phone, QString code, QString password, QString userName,
                             QString channel, std::string& error) {
  permit::RegisterReq request;
  request.set_phone(utf8(phone));
  request.set_code(utf8(code));
  request.set_password(utf8(password));
  request.set_user_name(utf8(userName));
  request.set_channel(utf8(channel));
  return callService(stub(), &permit::PermitService_Stub::Register, request,
                     PERMIT_CALL_SITE("registerUser"), phone, error);
}

// userName (the display name) comes first and loginName second, but the trace names loginName.
int CPermitMgr::registerUser1(QString userName, QString loginName, QString password,
                              QString channel, std::string& error) {
  permit::RegisterByNameReq request;
  request.set_login_name(utf8(loginName));
  request.set_password(utf8(password));
  request.set_user_name(utf8(userName));
  request.set_channel(utf8(channel));
  return callService(stub(), &permit::PermitService_Stub::RegisterByName, request,
                     PERMIT_CALL_SITE("registerUser1"), loginName, error);
}

int CPermitMgr::resetPasswd(const QString& phone, const QString& code, const QString& newPassword,
                            std::string& error) {
  permit::ResetByCodeReq request;
  request.set_phone(utf8(phone));
  request.set_code(utf8(code));
  request.set_new_password(utf8(newPassword));
  return callService(stub(), &permit::PermitService_Stub::ResetByCode, request,
                     PERMIT_CALL_SITE("resetPasswd"), phone, error);
}

int CPermitMgr::resetPasswd1(QString loginName, const QString& oldPassword,
                             const QString& newPassword, std::string& error) {
  permit::ChangePasswordReq request;
  request.set_login_name(utf8(loginName));
  request.set_old_password(utf8(oldPassword));
  request.set_new_password(utf8(newPassword));
  return callService(stub(), &permit::PermitService_Stub::ChangePassword, request,
                     PERMIT_CALL_SITE("resetPasswd1"), loginName, error);
}

// userName here fills login_name in the request.
int CPermitMgr::bindPhone(const QString& userName, const QString& phone, const QString& code,
                          std::string& error) {
  permit::BindPhoneReq request;
  request.set_login_name(utf8(userName));
  request.set_phone(utf8(phone));
  request.set_code(utf8(code));
  return callService(stub(), &permit::PermitService_Stub::BindPhone, request,
                     PERMIT_CALL_SITE("bindPhone"), userName, error);
}
