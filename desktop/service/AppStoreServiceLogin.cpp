// AppStoreService: the logins, the account calls and the version check.
#include <algorithm>
#include <thread>

#include <QCoreApplication>

#include "UserManageService.pb.h"
#include "core/DeskEvents.h"
#include "core/DeskTrace.h"
#include "core/ProgramObjects.h"
#include "core/WaitingSpinner.h"
#include "dvcommon/Clock.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/MaskSecret.h"
#include "pbrpc/blocking_call.h"
#include "releasewatch/releasewatch.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "settings/TextConversions.h"
#include "signon/CSignonMgr.h"

// The service object's records name its module, whichever of its files
// traces.
#undef KM_TRACE_MODULE
#define KM_TRACE_MODULE "AppStoreService"

namespace desk {
namespace {

const int kAccountCallMs = 10000;
const int kSearchUserNoMs = 30000;
// How often the end of the program drops the queued calls that a version
// check may be waiting on.
constexpr std::chrono::milliseconds kEndPollInterval{50};

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

// The sign-on manager's settings before every login: the reserved and
// update-server addresses, the auto-update switch (-1 when absent) and the
// channel text.
void AppStoreService::initSignon() {
  LocalConfigDb& config = LocalConfigDb::instance();
  CSignonMgr::GetSinglePton()->initSignonMgr(reservedAddress(), updateServerAddress(),
                                             config.configInt("autoupdate"),
                                             dvcommon::fromLocal(config.channel()));
}

int AppStoreService::autoLogin(const std::string& user, const std::string& password) {
  DV_ASSERT_GUI_THREAD();
  m_memberName = user;
  m_memberPassword = password;
  initSignon();
  QString error;
  const int code = CSignonMgr::GetSinglePton()->userLogin(dvcommon::fromLocal(user),
                                                          dvcommon::fromLocal(password), error);
  KM_TRACE("[Info] Login of %s: %d", user.c_str(), code);
  if (code == 0) m_loggedIn.store(true);
  searchUserNo(std::string());
  if (code == 0) startVersionCheck();
  return code;
}

int AppStoreService::commandLineLogin(const QString& user, const QString& token) {
  DV_ASSERT_GUI_THREAD();
  initSignon();
  const int code = CSignonMgr::GetSinglePton()->userLogin(dvcommon::toLocalString(user),
                                                          dvcommon::toLocalString(token));
  if (code == 0) m_loggedIn.store(true);
  return code;
}

bool AppStoreService::getBoxUser(QString& uid, QString& password, QString& companyId) {
  DV_ASSERT_GUI_THREAD();
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return false;
  authserver::getBoxUserReq request;
  authserver::getBoxUserRsp response;
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(hub->user.get(), &authserver::UserService_Stub::getBoxUser, request,
                          &response, kAccountCallMs);
  if (!status.ok()) return false;
  if (response.result() != 0) return false;
  uid = fromUtf8(response.user().uid());
  password = fromUtf8(response.user().password());
  companyId = fromUtf8(response.user().curcom().companyid());
  return true;
}

void AppStoreService::setCurrentOrg(const QString& uid, const QString& org) {
  DV_ASSERT_GUI_THREAD();
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return;
  authserver::setCurrentOrgReq request;
  request.set_uid(uid.toStdString());
  request.set_currentorg(org.toStdString());
  authserver::setCurrentOrgRsp response;
  pbrpc::BlockingCall(hub->user.get(), &authserver::UserService_Stub::setCurrentOrg, request,
                      &response, kAccountCallMs);
}

int AppStoreService::searchUserNo(const std::string& no) {
  DV_ASSERT_GUI_THREAD();
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return -1;
  authserver::searchUserNoReq request;
  const std::string number =
      no.empty() ? dvcommon::toLocalString(CSignonMgr::GetSinglePton()->getUserInfo().user.id) : no;
  request.set_no(ansiToUtf8(number));
  authserver::searchUserNoRsp response;
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(hub->user.get(), &authserver::UserService_Stub::searchUserNo, request,
                          &response, kSearchUserNoMs);
  if (!status.ok()) return 1;
  if (response.result() == 0) {
    m_memberId = utf8ToAnsi(response.user().uid());
    m_memberName = utf8ToAnsi(response.user().name());
  }
  return 0;
}

void AppStoreService::startVersionCheck() {
  DV_ASSERT_GUI_THREAD();
  // A program that is ending checks nothing.
  if (quitRequested()) return;
  if (!m_waitingBox) m_waitingBox = new WaitingMessageBox(nullptr);
  {
    std::lock_guard<std::mutex> lock(m_checksMutex);
    ++m_runningChecks;
  }
  std::thread([this] {
    versionCheckThread(this);
    std::lock_guard<std::mutex> lock(m_checksMutex);
    --m_runningChecks;
    m_checksEnded.notify_all();
  }).detach();
  // The check's event closes the box. A quit (the program ends) closes it
  // too while the check goes on; the program's end waits for it a bounded
  // time (endVersionChecks), never this thread for the check: the check may
  // be waiting for this thread (the release watcher's update question).
  m_waitingBox->exec();
}

bool AppStoreService::endVersionChecks(std::chrono::milliseconds limit) {
  DV_ASSERT_GUI_THREAD();
  dvcommon::Clock& time = dvcommon::clock();
  const dvcommon::Clock::TimePoint deadline = time.now() + limit;
  std::unique_lock<std::mutex> lock(m_checksMutex);
  while (m_runningChecks > 0) {
    lock.unlock();
    // Nobody serves queued calls any more: dropping them releases a check
    // that waits for this thread (the update question then counts as not
    // answered, Cancel).
    dvcommon::dropQueuedGuiCalls();
    lock.lock();
    const dvcommon::Clock::TimePoint now = time.now();
    if (now >= deadline) return false;
    time.waitUntil(lock, m_checksEnded, std::min(deadline, now + kEndPollInterval),
                   [this] { return m_runningChecks == 0; });
  }
  return true;
}

int versionCheckThread(AppStoreService* service) {
  auto* checked = new QEvent(static_cast<QEvent::Type>(kLoadedEvent));
  const int result = release_watch::checkNewVersion4Desktop(DesktopAppId);
  if (result == release_watch::kCheckStartedUpdater) {
    // The updater replaces the desktop: the program ends.
    requestQuit();
  } else if (service->isLoggedIn() && !quitRequested()) {
    // The updater's own update, unless the program is ending.
    release_watch::checkUpdates();
  }
  QCoreApplication::postEvent(service, checked);
  return 0;
}

}  // namespace desk
