// AppStoreService: the object, its hub connection and its member.
#include "service/AppStoreService.h"

#include <boost/make_shared.hpp>

#include <QCoreApplication>

#include "UserManageService.pb.h"
#include "core/DeskEvents.h"
#include "core/DeskTrace.h"
#include "core/WaitingSpinner.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "hubclient/hubclient.h"
#include "kelmoradesk.pb.h"
#include "membermgr/CMemberMgr.h"
#include "pbrpc/pbrpc.h"
#include "permitmgr/CPermitMgr.h"
#include "service/NetWorkWatcher.h"
#include "settings/ServerAddress.h"
#include "signon/CSignonMgr.h"

namespace desk {

HubStubs::HubStubs(boost::shared_ptr<pbrpc::RpcChannel> hubChannel)
    : channel(std::move(hubChannel)),
      user(new authserver::UserService_Stub(channel.get())),
      store(new kelmoradesk::KelmoDeskService1_Stub(channel.get())) {}

HubStubs::~HubStubs() = default;

AppStoreService& AppStoreService::instance() {
  static AppStoreService* const service = [] {
    auto* made = new AppStoreService;
    // Events for it (the version check's) are handled on the GUI thread,
    // also when a worker thread was the first to ask for it.
    if (QCoreApplication* app = QCoreApplication::instance()) made->moveToThread(app->thread());
    return made;
  }();
  return *service;
}

std::shared_ptr<const HubStubs> AppStoreService::stubs() const {
  std::lock_guard<std::mutex> lock(m_stubsMutex);
  return m_stubs;
}

void AppStoreService::setStubs(std::shared_ptr<const HubStubs> stubs) {
  std::shared_ptr<const HubStubs> earlier;
  {
    std::lock_guard<std::mutex> lock(m_stubsMutex);
    earlier = std::move(m_stubs);
    m_stubs = std::move(stubs);
  }
  // The earlier stubs go here, outside the lock, unless a call still holds them.
}

bool AppStoreService::connectHub(const QString& host, int siteKind) {
  DV_ASSERT_GUI_THREAD();
  const std::string address = dvcommon::toLocalString(host) + ":" + std::to_string(kHubPort);
  m_connected = hubclient::StartHubClient(address, boost::make_shared<ConnectionEventHandlerD>());
  if (m_connected) {
    m_siteKind = siteKind;
    m_host = host;
    auto fresh = std::make_shared<const HubStubs>(hubclient::GetCurrentChannelExt());
    // The channel goes to the permit manager, then to the member manager;
    // both give it back in disconnectHub, before it closes.
    CPermitMgr::GetSinglePton()->initPermitMgr(fresh->channel.get());
    KM_TRACE("[Info] Hub channel handed to the permit manager");
    CMemberMgr::GetSinglePton()->initMemberMgr(fresh->channel.get());
    KM_TRACE("[Info] Hub channel handed to the member manager");
    setStubs(std::move(fresh));
  } else {
    setStubs(nullptr);
  }
  KM_TRACE("[Info] Hub %s: %s", address.c_str(), m_connected ? "connected" : "not reached");
  emit hubclientChanged(m_connected);
  return m_connected;
}

void AppStoreService::disconnectHub() {
  DV_ASSERT_GUI_THREAD();
  m_loggedIn.store(false);
  CSignonMgr::GetSinglePton()->userLogout();
  // The managers' stubs call through the hub channel: they go before it
  // does (a later connectHub hands the new channel over again).
  CMemberMgr::GetSinglePton()->releaseMemberMgr();
  CPermitMgr::GetSinglePton()->releasePermitMgr();
  setStubs(nullptr);
  hubclient::EndHubClient();
}

void AppStoreService::end() { disconnectHub(); }

void AppStoreService::logout() {
  DV_ASSERT_GUI_THREAD();
  m_loggedIn.store(false);
  CSignonMgr::GetSinglePton()->userLogout();
}

QString AppStoreService::updateServerAddress() const {
  DV_ASSERT_GUI_THREAD();
  return m_host + QStringLiteral(":") + QString::number(kUpdateServerPort);
}

QString AppStoreService::reservedAddress() const {
  DV_ASSERT_GUI_THREAD();
  // Nothing in the system reads the reserved slot; it names the hub.
  return m_host.isEmpty() ? QString() : m_host + QStringLiteral(":") + QString::number(kHubPort);
}

std::string AppStoreService::userName() {
  DV_ASSERT_GUI_THREAD();
  m_memberName = dvcommon::toLocalString(CSignonMgr::GetSinglePton()->getUserInfo().user.name);
  return m_memberName;
}

void AppStoreService::storeUserInfo() {
  DV_ASSERT_GUI_THREAD();
  const CSignonMgr& signon = *CSignonMgr::GetSinglePton();
  m_memberName = dvcommon::toLocalString(signon.getUserInfo().user.name);
  m_memberId = dvcommon::toLocalString(signon.getUserInfo().user.id);
  m_memberPassword = dvcommon::toLocalString(signon.getPassword());
}

bool AppStoreService::event(QEvent* event) {
  if (event->type() == static_cast<QEvent::Type>(kLoadedEvent)) {
    event->accept();
    if (m_waitingBox) m_waitingBox->accept();
    return true;
  }
  return QObject::event(event);
}

}  // namespace desk
