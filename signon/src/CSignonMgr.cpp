// CSignonMgr: settings, logins, the member record, appliances, and the
// SessionBlock of the host's process.
#include "signon/CSignonMgr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

#include "dvcommon/DvTrace.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/MaskSecret.h"
#include "hubclient/hubclient.h"
#include "membermgr/CMemberMgr.h"
#include "sessionblock/SessionBlock.h"
#include "signon/CLoginWidget.h"
#include "signon/KitLook.h"

DV_DEFINE_SINGLETON(CSignonMgr)

#define SIGNON_TRACE(message, ...) DV_TRACE("[SignonMgr===>>]", message, ##__VA_ARGS__)

namespace {

// The root organisation's code, passed over by the automatic choice while a
// membership of another organisation of the same type exists.
const char kRootOrgCode[] = "RX000000";

}  // namespace

CSignonMgr::CSignonMgr() : QObject(nullptr) {
  // reqMsgToSysTray may be relayed to a host's object in another thread.
  qRegisterMetaType<QList<QVariant>*>("QList<QVariant>*");
  // The block is created before anything can call updateSessionBlock, which does nothing while
  // m_sessionFd is negative.
  initSessionBlock();
  initConfigEvm();
}

CSignonMgr::~CSignonMgr() {
  // The dialog went with the application (destroyLoginWidget) when there
  // was one; without it there is nothing safe left to do with a widget.
  closeSessionBlock();
}

void CSignonMgr::initConfigEvm() {}

// ---- set-up ----

int CSignonMgr::initSignonMgr(QString reservedAddress, QString updateAddress, int autoUpdate,
                              QString channelCom) {
  SIGNON_TRACE("[In] initSignonMgr reservedAddress:%s, updateAddress:%s, channelCom:%s\n",
               dvcommon::toLocalString(reservedAddress).c_str(),
               dvcommon::toLocalString(updateAddress).c_str(),
               dvcommon::toLocalString(channelCom).c_str());
  m_reservedAddress = reservedAddress;
  m_updateAddress = updateAddress;
  m_autoUpdate = autoUpdate;
  m_channelCom = channelCom;
  // Writes the new addresses and update flag into the SessionBlock at once, along with whatever
  // user and token are current.
  updateSessionBlock();
  return 0;
}

int CSignonMgr::initUISetting(QString logIcon, QString title, QString skin, bool autoSetOrg,
                              bool chooseHalvo) {
  m_title = title;
  signonkit::KitLook look;
  look.skin = skin;
  look.logIcon = logIcon;
  // The background image is always cleared, so getBackGroundImage returns an empty string after
  // every call.
  look.backGroundImage.clear();
  signonkit::setKitLook(look);
  m_chooseHalvo = chooseHalvo;
  m_autoSetOrg = autoSetOrg;
  return 0;
}

void CSignonMgr::setElementFlag(int flags) { m_elementFlag = flags; }
int CSignonMgr::getElementFlag() const { return m_elementFlag; }
void CSignonMgr::setModel(int model) { m_model = model; }
int CSignonMgr::getModel() const { return m_model; }

// ---- the login dialog ----

void CSignonMgr::destroyLoginWidget() {
  // Static, so it can run as a Qt post routine. It reaches the manager through m_Instance and does
  // nothing when there is no manager or no dialog.
  CSignonMgr* self = m_Instance.load(std::memory_order_acquire);
  if (!self || !self->m_loginWidget) return;
  delete self->m_loginWidget;
  self->m_loginWidget = nullptr;
}

int CSignonMgr::execLoginWidget() {
  // The dialog is made once and reused. The post routine and the three signal relays are
  // registered only on that first call, so later calls do not add them again.
  if (!m_loginWidget) {
    m_loginWidget = new CLoginWidget(nullptr);
    // The dialog must end before the application object does.
    qAddPostRoutine(&CSignonMgr::destroyLoginWidget);
    connect(m_loginWidget, &CLoginWidget::reqLogin, this, &CSignonMgr::reqLogin);
    connect(m_loginWidget, &CLoginWidget::reqLogout, this, &CSignonMgr::reqLogout);
    connect(m_loginWidget, &CLoginWidget::reqMsgToSysTray, this, &CSignonMgr::reqMsgToSysTray);
  }
  // Blocks in the dialog's own event loop and returns its result code.
  return m_loginWidget->exec();
}

void CSignonMgr::showOgrWidget(bool show) {
  if (m_loginWidget) m_loginWidget->showOgrWidget(show);
}

// ---- logins and logout ----

int CSignonMgr::userLogin(QString user, QString password, QString& error) {
  Q_UNUSED(error);
  // Tells listeners that a login is starting, just as registRequest(false) would.
  emit reqRegistRequest(false);
  SIGNON_TRACE("CDvProxyMgr::userLogin[In]");
  // On success hubclient::Login fills m_token, which the trace below shows only in masked form.
  const int result =
      hubclient::Login(dvcommon::toLocalString(user), dvcommon::toLocalString(password), m_token);
  SIGNON_TRACE("FUNC---Login Token:%s\n", dvcommon::maskSecret(m_token).c_str());
  // The password and the logged-in flag are kept as soon as the hub accepts the login. The member
  // record, the halvo signal and the SessionBlock update follow only when getUserName also
  // succeeds. The returned value reflects only the hub's answer.
  if (result == 0) {
    m_password = password;
    m_loggedIn = true;
    emit reqInitLogined();
    std::string err;
    const int r = CMemberMgr::GetSinglePton()->getUserName(user, m_userInfo, m_orgList, err);
    if (r == 0) {
      emit reqInitHalvoData();
      updateSessionBlock();
    } else {
      SIGNON_TRACE("FUNC---getUserName Error:%d\n", r);
    }
  } else {
    SIGNON_TRACE("FUNC---hubclient::Login Error:%d\n", result);
  }
  SIGNON_TRACE("CDvProxyMgr::UserLogin[Out]");
  return result;
}

// Sign-on with a token already held: no hub call is made and m_loggedIn is left as it was. The
// result is 0 whatever getUserName answers.
int CSignonMgr::userLogin(std::string user, std::string token) {
  m_token = std::move(token);
  std::string err;
  const int r = CMemberMgr::GetSinglePton()->getUserName(dvcommon::fromLocal(user), m_userInfo,
                                                         m_orgList, err);
  if (r == 0)
    updateSessionBlock();
  else
    SIGNON_TRACE("FUNC---getUserName Error:%d\n", r);
  return 0;
}

int CSignonMgr::userLogout() {
  SIGNON_TRACE("FUNC---Logout Token:%s\n", dvcommon::maskSecret(m_token).c_str());
  // The user and the token are cleared whatever the hub answers, but m_loggedIn drops only when
  // the logout succeeded.
  const int r = hubclient::Logout(m_token);
  m_userInfo.user.reset();
  emit reqLogout1();
  m_token.clear();
  if (r == 0) m_loggedIn = false;
  if (m_loginWidget) m_loginWidget->showOgrWidget(false);
  return r;
}

void CSignonMgr::setCurUser(QString no) {
  std::string error;
  // This overload is not given m_orgList, so the organisation list stays as the last login left
  // it.
  CMemberMgr::GetSinglePton()->getUserName(no, m_userInfo, error);
}

// ---- organisations ----

bool CSignonMgr::autoChooseOrg(OrgInfo& out) {
  // Only organisations of type 0 or 1 take part; an organisation of any other type is never
  // chosen.
  QList<OrgInfo> type0;
  QList<OrgInfo> type1;
  for (const OrgInfo& org : m_orgList) {
    if (org.orgType == 0)
      type0.append(org);
    else if (org.orgType == 1)
      type1.append(org);
  }
  // Order of choice, for example with [type 1 root, type 1 "A", type 0 "B"] the result is "B".
  // Without "B" it is "A", and with only the root it is the root. With no type 0 or 1 entry, out
  // is left untouched and false is returned.
  if (!type0.isEmpty()) {
    out = type0.first();
    return true;
  }
  for (const OrgInfo& org : type1) {
    if (org.company.id != QLatin1String(kRootOrgCode)) {
      out = org;
      return true;
    }
  }
  if (!type1.isEmpty()) {
    out = type1.first();
    return true;
  }
  return false;
}

DvCommonName CSignonMgr::getOrgName(QString id) const {
  for (const DvCommonName& company : m_userInfo.companies)
    if (company.id == id) return company;
  // For an unknown id the result is a default-constructed name.
  return DvCommonName();
}

void CSignonMgr::setCurrentOrg(QString uid, QString orgId) {
  Q_UNUSED(uid);
  // There is no break, so with duplicate ids the last match wins. An unknown orgId leaves
  // curCompany as it was.
  for (const DvCommonName& company : m_userInfo.companies)
    if (company.id == orgId) m_userInfo.curCompany = company;
}

// ---- appliances ----

void CSignonMgr::setHalvoData(const QMap<QString, QList<HalvoInfo>>& data) { m_halvoData = data; }

void CSignonMgr::setHalvoList(QString key) {
  auto it = m_halvoData.constFind(key);
  // An unknown key keeps the previous list.
  if (it != m_halvoData.constEnd()) m_halvoList = it.value();
}

QList<HalvoInfo> CSignonMgr::getHalvoInfoList() const { return m_halvoList; }

QList<DvCommonName> CSignonMgr::getHalvoList() {
  QList<DvCommonName> list;
  // Only the names, in the list's order, which is what COrgSetWidget shows in its grid.
  for (const HalvoInfo& info : m_halvoList) list.append(info.halvo);
  return list;
}

bool CSignonMgr::getHalvoInfo(QString id, HalvoInfo& out) const {
  // The first match wins here, unlike setCurrHalvo below, where the last one does.
  for (const HalvoInfo& info : m_halvoList) {
    if (info.halvo.id == id) {
      out = info;
      return true;
    }
  }
  return false;
}

void CSignonMgr::setCurrHalvo(QString id) {
  // An unknown id keeps the previous current halvo.
  for (const HalvoInfo& info : m_halvoList)
    if (info.halvo.id == id) m_curHalvo = info;
}

HalvoInfo CSignonMgr::getCurrHalvo() const { return m_curHalvo; }
void CSignonMgr::setHasHalvo(bool has) { m_hasHalvo = has; }
bool CSignonMgr::isHasHalvo() const { return m_hasHalvo; }
bool CSignonMgr::isChooseHalvo() const { return m_chooseHalvo; }
bool CSignonMgr::isAutoSetOrg() const { return m_autoSetOrg; }

// ---- getters ----

const DvCommonName& CSignonMgr::getCurUser() const { return m_userInfo.user; }
const CtrUserInfo& CSignonMgr::getUserInfo() const { return m_userInfo; }
QString CSignonMgr::getPassword() const { return m_password; }
QString CSignonMgr::getToken() const { return QString::fromStdString(m_token); }
QString CSignonMgr::getTitle() const { return m_title; }
QString CSignonMgr::getSkin() const { return signonkit::kitLook().skin; }
QString CSignonMgr::getLogIcon() const { return signonkit::kitLook().logIcon; }
QString CSignonMgr::getBackGroundImage() const { return signonkit::kitLook().backGroundImage; }
QString CSignonMgr::getChannelCom() const { return m_channelCom; }
bool CSignonMgr::isUserLogin() const { return m_loggedIn; }
void CSignonMgr::registRequest(bool state) { emit reqRegistRequest(state); }

// ---- the SessionBlock ----

void CSignonMgr::initSessionBlock() {
  const pid_t self = ::getpid();
  // One block per process, named after its process id, so each process of the host has its own.
  const std::string name = sessionblock::shmName(self);
  // A block left by an ended process that had the same id is taken over.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, sessionblock::kBlockMode);
  if (fd < 0) {
    SIGNON_TRACE("initSessionBlock: cannot create %s\n", name.c_str());
    return;
  }
  // Exactly the owner's rights, whatever the umask; then 1024 zero bytes,
  // their pages taken now: a size alone takes no memory, and a write through
  // the mapping that finds no page left (a full /dev/shm) ends the process
  // with SIGBUS. posix_fallocate answers with the error instead of errno.
  int error = 0;
  // Cutting the file to zero drops any content of a reused block, so the allocation that follows
  // yields only zero bytes.
  if (::fchmod(fd, sessionblock::kBlockMode) != 0 || ::ftruncate(fd, 0) != 0) {
    error = errno;
  } else {
    error = ::posix_fallocate(fd, 0, static_cast<off_t>(sessionblock::kBlockSize));
  }
  // A block that could not be sized is removed again. m_sessionFd stays at -1, so no update ever
  // maps it.
  if (error != 0) {
    SIGNON_TRACE("initSessionBlock: cannot size %s: %s\n", name.c_str(), std::strerror(error));
    ::close(fd);
    ::shm_unlink(name.c_str());
    return;
  }
  // The descriptor stays open until closeSessionBlock. The owner pid lets closeSessionBlock tell
  // the creating process from a forked child.
  m_sessionFd = fd;
  m_sessionOwner = static_cast<long>(self);
}

void CSignonMgr::closeSessionBlock() {
  // A second call, or a call after a failed initSessionBlock, returns here.
  if (m_sessionFd < 0) return;
  ::close(m_sessionFd);
  m_sessionFd = -1;
  // A forked child that ends must not take its parent's block along.
  if (m_sessionOwner == static_cast<long>(::getpid()))
    ::shm_unlink(sessionblock::shmName(static_cast<pid_t>(m_sessionOwner)).c_str());
}

void CSignonMgr::removeSessionBlock() {
  // Without a manager there is no block; none is made for this.
  if (CSignonMgr* self = m_Instance.load(std::memory_order_acquire)) self->closeSessionBlock();
}

void CSignonMgr::updateSessionBlock() {
  if (m_sessionFd < 0) return;
  // The block is mapped only for the length of each write and unmapped right after, so no mapping
  // outlives the call.
  void* view =
      ::mmap(nullptr, sessionblock::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_sessionFd, 0);
  // A failed mapping skips this update silently, and the block keeps its previous contents.
  if (view == MAP_FAILED) return;
  sessionblock::SessionData data;
  data.reservedAddress = dvcommon::toLocalString(m_reservedAddress);
  data.updateAddress = dvcommon::toLocalString(m_updateAddress);
  data.userId = dvcommon::toLocalString(m_userInfo.user.id);
  data.token = m_token;
  data.autoUpdate = m_autoUpdate;
  // Each update writes the whole record from the current fields, so a cleared token or user is
  // written as empty the next time this runs.
  sessionblock::encodeSessionData(static_cast<unsigned char*>(view), data);
  ::munmap(view, sessionblock::kBlockSize);
}
