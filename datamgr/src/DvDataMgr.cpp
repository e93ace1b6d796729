// The facade: the singleton, initialisation, the identity look-ups, channels
// to appliances, the path-conversion settings and the code-page conversions.
#include "datamgr/DvDataMgr.h"

#include <QFile>
#include <QSettings>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "FacadeInternal.h"
#include "core/AsyncCalls.h"
#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "core/TextCodec.h"
#include "datamsg_service.pb.h"
#include "dvcommon/LocalCodePage.h"
#include "ferryclient_data/ferryclient_data.h"
#include "hubclient/hubclient.h"

DV_DEFINE_SINGLETON(CDvDataMgr)

namespace {

constexpr unsigned int kDefaultTimeoutMs = 10000;
constexpr int kTransferThreads = 5;  // upload and download threads of the transfer library
// How long the destructor waits for asynchronous calls in flight; longer than
// the RPC library's default time-out of a call that sets none.
constexpr std::chrono::seconds kAsyncDrain{15};

QString fromLocalText(const char* text) { return dvcommon::fromLocal(text ? text : ""); }

}  // namespace

std::string convertToMultibyte(const std::string& utf8) { return dvdm::utf8ToMultibyte(utf8); }

bool convertToMultibyte(const std::string& utf8, char* out, int size) {
  return dvdm::utf8ToMultibyte(utf8, out, size);
}

std::string convertToUtf8(const std::string& local) { return dvdm::multibyteToUtf8(local); }

CDvDataMgr::CDvDataMgr()
    : QObject(nullptr),
      m_timeout(kDefaultTimeoutMs),
      m_msgChannel(nullptr),
      m_mgrChannel(nullptr),
      m_roleId(dvdm::kNone),
      m_companyId(dvdm::kNone),
      m_pathConvert(false),
      m_asyncCalls(std::make_shared<dvdm::AsyncCalls>()),
      m_openChannel(&hubclient::NewChannel),
      m_releaseChannel(&hubclient::ReleaseChannel) {
  qRegisterMetaType<CDvFilterFile>("CDvFilterFile");
  qRegisterMetaType<QList<CDvFilterFile>>("QList<CDvFilterFile>");
  m_pathConvert = pathConvertParam();
}

CDvDataMgr::~CDvDataMgr() {
  // The transfer library ends first: a host that quits during a large
  // download does not wait for it. The running tasks read this object's
  // members: they return before these go.
  endTransfers();
  // Completions of calls in flight emit this object's signals: let them land
  // first. One that comes later finds the calls closed and leaves the object.
  m_asyncCalls->close(kAsyncDrain);
}

void CDvDataMgr::endTransfersAtExit() {
  if (CDvDataMgr* dataMgr = m_Instance.load(std::memory_order_acquire)) dataMgr->endTransfers();
}

void CDvDataMgr::queueTask(QRunnable* task) {
  if (this == m_Instance.load(std::memory_order_acquire)) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(endTransfersAtExit); });
  }
  m_threadPool.start(pooledTask(task), 0);
}

void CDvDataMgr::endTransfers() {
  // Queued tasks go without starting (and a task that a pool thread takes
  // at this moment returns at once), running transfers end with their
  // failure result, and a catalogue walk stops before its next file.
  m_ending = true;
  m_threadPool.clear();
  ferryclient_data::EndFerryClientData();
  m_threadPool.waitForDone();
}

ENUM_INIT_ERROR_CODE CDvDataMgr::initDataMgr(pbrpc::RpcChannel* msgChannel,
                                             pbrpc::RpcChannel* mgrChannel, const char* token,
                                             const char* userName, const char* companyNo,
                                             unsigned int timeout) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::initDataMgr");
  if (!msgChannel || !mgrChannel) {
    DV_LOG(site, "pbrpc::RpcChannel is NULL");
    DV_LOG(site, "CDvDataMgr::initDataMgrByChannel Failed");
    return INIT_CHANNEL_NULL;
  }
  m_msgChannel = msgChannel;
  m_mgrChannel = mgrChannel;
  m_companyNo = fromLocalText(companyNo);
  m_userName = fromLocalText(userName);
  m_token = token ? token : "";
  m_timeout = timeout;

  if (!ferryclient_data::StartFerryClientData(kTransferThreads, kTransferThreads,
                                              dvdm::forwardTransferLog)) {
    DV_LOG(site, "ferryclient_data::StartFerryClientData Failed");
    DV_LOG(site, "CDvDataMgr::initDataMgrByChannel Failed");
    return INIT_TRANSFER_START_FAILED;
  }
  m_companyId = getCompanyID(m_companyNo);
  if (m_companyId == dvdm::kNone) {
    DV_LOG(site, "CDvDataMgr::initDataMgrByChannel Failed");
    return INIT_COMPANY_NOT_FOUND;
  }
  m_roleId = getRoleID(m_userName);
  if (m_roleId == dvdm::kNone) {
    DV_LOG(site, "CDvDataMgr::initDataMgrByChannel Failed");
    return INIT_USER_NOT_FOUND;
  }
  DV_LOG(site, "CDvDataMgr::initDataMgrByChannel Successed");
  return INIT_SUCCESS;
}

namespace {

// An identity look-up: one catalogue call of a single record, judged as one
// (-2 error, -1 no record); read() takes the value from the answer.
template <class Stub, class Req, class Rsp, class Value, class Read>
Value lookUp(const dvdm::CallContext& ctx, const char* member, const dvdm::Rpc<Stub, Req, Rsp>& rpc,
             const Req& req, Value failure, Read read) {
  dvdm::CallFrame frame(ctx.site, member);
  Rsp rsp;
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kRecord) != dvdm::Verdict::kSuccess) {
    return failure;
  }
  return read(rsp);
}

}  // namespace

unsigned int CDvDataMgr::getCompanyID(const QString& companyNo) {
  datamsgserver::CompanyUtilBeanReq req;
  req.set_companyno(companyNo.toUtf8().toStdString());
  return lookUp(catalogueCall(DV_SITE("CDvDataMgr::getCompanyID")), "getCompanyID",
                DV_CATALOGUE_RPC(queryCompanyTableByCompanyNo), req, dvdm::kNone,
                [](const datamsgserver::CompanyUtilBeanRsp& rsp) {
                  return static_cast<unsigned int>(rsp.companytab().id());
                });
}

unsigned int CDvDataMgr::getRoleID(const QString& userName) {
  datamsgserver::UserUtilBeanReq req;
  req.set_username(userName.toUtf8().toStdString());
  return lookUp(catalogueCall(DV_SITE("CDvDataMgr::getRoleID")), "getRole",
                DV_CATALOGUE_RPC(queryUserTableByUserName), req, dvdm::kNone,
                [](const datamsgserver::UserUtilBeanRsp& rsp) {
                  return static_cast<unsigned int>(rsp.usertab().roleid());
                });
}

QString CDvDataMgr::getCompanyNo(unsigned int companyId) {
  datamsgserver::CompanyUtilBeanReq req;
  req.set_company_id(static_cast<int32_t>(companyId));
  return lookUp(catalogueCall(DV_SITE("CDvDataMgr::getCompanyNo")), "getCompanyNo",
                DV_CATALOGUE_RPC(queryCompanyTableByCompanyID), req, QString(),
                [](const datamsgserver::CompanyUtilBeanRsp& rsp) {
                  const std::string& no = rsp.companytab().companyno();
                  return QString::fromUtf8(no.data(), static_cast<int>(no.size()));
                });
}

dvdm::CallContext CDvDataMgr::catalogueCall(const dvdm::LogSite& site) const {
  return dvdm::CallContext{m_msgChannel, m_timeout, site};
}

unsigned int CDvDataMgr::companyID() const { return m_companyId; }

QString CDvDataMgr::roleName() const { return m_userName; }

boost::shared_ptr<pbrpc::RpcChannel> CDvDataMgr::newChannel(const QString& address) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::newChannel");
  int err = -1;
  boost::shared_ptr<pbrpc::RpcChannel> channel =
      m_openChannel(dvcommon::toLocalString(address), m_token, err);
  switch (err) {
    case hubclient::kChannelOk:
      DV_LOG(site, "hubclient::NewChannel Successed!");
      break;
    case hubclient::kChannelNotRunning:
      DV_LOG(site, "Not Call StartHubClient Server!");
      break;
    case hubclient::kChannelIsHubServer:
      DV_LOG(site, "Address is same to StartHubClient!");
      channel = hubclient::GetCurrentChannelExt();
      break;
    case hubclient::kChannelLoginFailed:
      DV_LOG(site, "Connect Server Failed!");
      break;
    case hubclient::kChannelTokenRefused:
      DV_LOG(site, "Token Authentication Failure!");
      break;
    default:
      DV_LOG(site, "hubclient::NewChannel Unknown Error!");
      break;
  }
  return channel;
}

bool CDvDataMgr::pathConvertParam() {
  QString path;
  if (QFile::exists(QStringLiteral("./convert.cfg"))) {
    path = QStringLiteral("./convert.cfg");
  } else if (QFile::exists(QStringLiteral("../convert.cfg"))) {
    path = QStringLiteral("../convert.cfg");
  } else {
    return false;
  }
  QSettings settings(path, QSettings::IniFormat);
  settings.setIniCodec(dvcommon::codecFor(dvcommon::localCodePage()));
  m_convertFrom = settings.value(QStringLiteral("ConvertParam/from")).toString();
  m_convertTo = settings.value(QStringLiteral("ConvertParam/to")).toString();
  return !m_convertFrom.isEmpty() && !m_convertTo.isEmpty();
}
